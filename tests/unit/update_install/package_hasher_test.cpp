// The package digest computed while the body arrives against the digest of the whole buffer.

#include "update/package_hasher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "install_support.hpp"
#include "minisign_builder.hpp"
#include "update/install.hpp"

namespace zivuzi::update {
namespace {

using test::CannedAnswer;
using test::Recorder;
using test::ScratchDir;
using test::SeenRequest;
using test::TestKey;

// A small step for the hasher, so that few bytes cross many steps.
constexpr std::size_t kTestStep = 1000;

// A package of `size` bytes that starts like an installer and differs all along.
std::string package_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x12345678u ^ static_cast<std::uint32_t>(size);
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  if (size >= 2) bytes[0] = 'M', bytes[1] = 'Z';
  return bytes;
}

// `bytes` cut into pieces whose sizes run through `sizes` over and over.
std::vector<std::string> cut(const std::string& bytes, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> pieces;
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], bytes.size() - offset);
    pieces.push_back(bytes.substr(offset, n));
    offset += n;
  }
  return pieces;
}

// The digest by libsodium in one call, independent of our code.
Blake2b512 reference_digest(const std::string& bytes) { return test::library_blake2b_512(bytes); }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Split {
  const char* name;
  std::vector<std::size_t> sizes;
};

// Odd piece sizes, one-byte pieces among them, none lining up with BLAKE2b's 128-byte blocks or
// with the hasher's steps.
const Split kOneBytePieces = {"one-byte pieces", {1}};
const Split kOddPieces = {"odd sizes", {1, 3, 127, 129, 1, 4093, 65537, 7}};

TEST(PackageHasher, DigestWhileFillingEqualsTheWholeBufferDigest) {
  ASSERT_GE(sodium_init(), 0);
  const Split splits[] = {kOneBytePieces,
                          kOddPieces,
                          {"a step and a byte", {kTestStep + 1, 1}},
                          {"one piece", {std::size_t{1} << 30}}};
  for (const std::size_t size : {0, 1, 128, 129, 999, 1000, 1001, 70 * 1000 + 17}) {
    const std::string package = package_of(size);
    const Blake2b512 expected = reference_digest(package);
    ASSERT_EQ(blake2b_512(bytes_of(package)), expected) << size;
    for (const auto& split : splits) {
      // Reserved as announced, not reserved, and reserved too small (a length that lies), so
      // that the buffer also moves while the hasher works on it.
      for (const std::size_t reserved : {size, std::size_t{0}, size / 3}) {
        std::vector<std::uint8_t> buffer;
        PackageHasher hasher(kTestStep);
        hasher.reserve(buffer, reserved);
        for (const auto& piece : cut(package, split.sizes)) hasher.append(buffer, bytes_of(piece));
        const auto what = std::to_string(size) + " bytes, " + split.name + ", reserved " +
                          std::to_string(reserved);
        EXPECT_EQ(hasher.finish(), expected) << what;
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), package) << what;
      }
    }
  }
}

TEST(PackageHasher, DroppedBeforeTheEndStopsItsThread) {
  std::vector<std::uint8_t> buffer;
  const std::string package = package_of(5 * kTestStep + 5);
  {
    PackageHasher hasher(kTestStep);
    hasher.append(buffer, bytes_of(package));
  }  // a download that failed: the hasher goes without finish()
  EXPECT_EQ(buffer.size(), package.size());
}

class HashedDownload : public ::testing::Test {
 protected:
  UpdateDescription update_for(const std::string& signed_bytes, bool prehashed) {
    UpdateDescription update;
    update.version = "1.5.0";
    update.download_url = "https://updates.example.test/zivuzi-1.5.0.exe";
    update.app_name = "Kestrova Zivuzi";
    update.pubkey = key_.public_key_setting();
    update.signature = key_.signature_setting(signed_bytes, prehashed);
    update.current_args = {"zivuzi"};
    return update;
  }

  Result<std::vector<std::uint8_t>> download(const UpdateDescription& update,
                                             const std::vector<std::string>& pieces,
                                             bool announce) {
    CannedAnswer answer;
    if (announce) {
      std::size_t total = 0;
      for (const auto& p : pieces) total += p.size();
      answer.headers = {{"Content-Length", std::to_string(total)}};
    }
    answer.pieces = pieces;
    const auto env = test::recording_environment(temp_.path(), recorder_, answer, seen_);
    return download_verified_package(update, {}, {}, env);
  }

  TestKey key_;
  ScratchDir temp_;
  Recorder recorder_;
  SeenRequest seen_;
};

TEST_F(HashedDownload, BothFormsVerifyOrFailAlikeWhateverThePieces) {
  // Through the real download with the hasher's own step: packages that span several steps.
  constexpr std::size_t kStep = PackageHasher::kStep;
  struct Case {
    std::size_t size;
    Split split;
  };
  const Case cases[] = {
      {2 * kStep + 333, kOddPieces},
      {2 * kStep + 333, {"a step and a byte", {kStep + 1, 1}}},
      {2 * kStep + 333, {"one piece", {std::size_t{1} << 30}}},
      {kStep / 8 + 5, kOneBytePieces},
  };
  for (const auto& c : cases) {
    const std::string package = package_of(c.size);
    std::string changed = package;
    changed[c.size / 2] ^= 0x20;
    for (const bool prehashed : {true, false}) {
      for (const bool announce : {true, false}) {
        const auto what = std::string(prehashed ? "ED, " : "Ed, ") + std::to_string(c.size) +
                          " bytes, " + c.split.name +
                          (announce ? ", length announced" : ", no length");
        const auto good =
            download(update_for(package, prehashed), cut(package, c.split.sizes), announce);
        ASSERT_TRUE(good.has_value()) << what << ": " << good.error().message;
        EXPECT_EQ(std::string(good->begin(), good->end()), package) << what;

        const auto bad =
            download(update_for(package, prehashed), cut(changed, c.split.sizes), announce);
        ASSERT_FALSE(bad.has_value()) << what;
        EXPECT_EQ(bad.error().message, "The signature verification failed") << what;
      }
    }
  }
  EXPECT_TRUE(temp_.entries().empty());
  EXPECT_TRUE(recorder_.events.empty());
}

TEST(MinisignVerifyDigest, AGivenDigestIsWhatAnEdSignatureIsCheckedAgainst) {
  const TestKey key;
  const std::string package = package_of(1000);
  const std::string other = package_of(999);
  const auto pubkey = key.public_key_setting();
  // The digest stands for the package: the bytes are not hashed again.
  EXPECT_TRUE(verify_package(pubkey, key.signature_setting(package, true), bytes_of(other),
                             reference_digest(package)));
  const auto wrong = verify_package(pubkey, key.signature_setting(package, true), bytes_of(package),
                                    reference_digest(other));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "The signature verification failed");
  // The legacy form signs the package itself; a digest does not enter into it.
  EXPECT_TRUE(verify_package(pubkey, key.signature_setting(package, false), bytes_of(package),
                             reference_digest(other)));
  EXPECT_FALSE(verify_package(pubkey, key.signature_setting(package, false), bytes_of(other),
                              reference_digest(package)));
}

}  // namespace
}  // namespace zivuzi::update
