// Packages signed by the real minisign tool, downloaded over local HTTPS.

#include <gtest/gtest.h>

#include "linux_support.hpp"
#include "update/minisign.hpp"

namespace zivuzi::update {
namespace {

using zivuzi::test::LocalServer;
using zivuzi::test::MinisignKey;
using zivuzi::test::TempDir;

// Signs packages with the minisign tool, serves them over HTTPS and runs the whole installation,
// with the launch and exit recorded instead of done. The package exists twice: package_file_ is
// what the tool signs and package_ is what the server sends, and a test makes them equal or
// different to get a good or a bad signature. install() joins the two through an update
// description, and the tests then read the result, recorded_ and the temporary folder. One test
// leaves out the installation and only reads the tool's public key file.
class RealSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length of 4 keeps the zero byte; without it the string would end after three
    // bytes.
    package_ = std::string("MZ\x90\x00", 4) + std::string(200000, 'p') + "end";
    package_file_ = keys_.path() / "package.exe";
    test::write_bytes(package_file_, package_);
    server_.routes().Get("/package.exe", [this](const httplib::Request&, httplib::Response& res) {
      // package_ is read at each request, so a test can replace or change it after the server has
      // started.
      res.set_content(package_, "application/octet-stream");
    });
    server_.start();
  }

  Result<void> install(const std::string& pubkey, const std::string& signature) {
    const auto update = test::describe(server_, server_.url("/package.exe"), pubkey, signature);
    return download_and_install(update, {}, {},
                                test::recording_environment(temp_.path(), recorded_));
  }

  TempDir keys_;
  TempDir temp_;
  LocalServer server_;
  std::string package_;
  std::filesystem::path package_file_;
  test::Recorder recorded_;
};

TEST_F(RealSignature, PrehashedAndLegacySignaturesVerifyWithTheSameKey) {
  const MinisignKey key(keys_.path(), "release");
  for (const bool legacy : {false, true}) {
    const auto signature = key.sign_setting(package_file_, legacy);
    // The tool wrote the algorithm we mean to exercise.
    const auto parsed = decode_signature(signature);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // The legacy form signs the file's bytes themselves, the other one a hash of them.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, zivuzi::test::release_1_5_0_comment());

    // The whole event list is compared in each round, so nothing from the round before may be left
    // in it.
    recorded_ = {};
    const auto result = install(key.public_key_setting(), signature);
    ASSERT_TRUE(result.has_value())
        << (legacy ? "legacy: " : "prehashed: ") << result.error().message;
    EXPECT_EQ(recorded_.events, (std::vector<std::string>{"launch", "exit 0"}));
    // The update's current_args hold only the program's path, so nothing follows /ARGS.
    EXPECT_EQ(recorded_.arguments, "/P /R /UPDATE /ARGS");
    EXPECT_EQ(zivuzi::test::read_whole_file(recorded_.program), package_);
  }
}

TEST_F(RealSignature, WrongKeyOrChangedPackageRunsNothingAndWritesNothing) {
  const MinisignKey key(keys_.path(), "release");
  const MinisignKey other(keys_.path(), "other");
  const auto good = key.sign_setting(package_file_);

  // Signed with another key: the key ids differ.
  auto result = install(key.public_key_setting(), other.sign_setting(package_file_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "The signature was created with a different key than the one provided");

  // One changed byte in what the server sends.
  package_[1000] ^= 0x20;
  // The flipped bit made a 'p' (0x70) into a 'P' (0x50). The key id still matches, so this time it
  // is the check of the content that fails.
  result = install(key.public_key_setting(), good);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "The signature verification failed");

  // Neither the folder nor the record was reset between the two attempts, so these lines cover
  // both.
  EXPECT_TRUE(test::tree(temp_.path()).empty());
  EXPECT_TRUE(recorded_.events.empty());
}

TEST_F(RealSignature, TheToolsPublicKeyFileIsReadAsIs) {
  const MinisignKey key(keys_.path(), "release");
  const auto parsed = decode_public_key(key.public_key_setting());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // The key id is the tool's, as it shows it in the comment: a little-endian number in
  // upper-case hex without leading zeros.
  const auto text = zivuzi::test::read_whole_file(key.public_key_file());
  unsigned long long id = 0;
  // Going from the last byte to the first puts the most significant one on top: bytes 34 12
  // followed by zeros give 0x1234, printed as "1234".
  for (auto it = parsed->key_id.rbegin(); it != parsed->key_id.rend(); ++it) id = id << 8 | *it;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llX", id);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            std::string("untrusted comment: minisign public key ") + hex);
}

TEST_F(RealSignature, ZipPackageMadeByTheZipToolStartsItsInstaller) {
  const MinisignKey key(keys_.path(), "release");
  const auto folder = keys_.path() / "content";
  std::filesystem::create_directories(folder);
  test::write_bytes(folder / "readme.txt", "read me");
  test::write_bytes(folder / "setup.exe", "MZ the real installer");
  const auto archive = keys_.path() / "package.zip";
  // Changing into the folder first stores the entries under their bare names, without the path.
  zivuzi::test::run_quietly("cd " + zivuzi::test::shell_quote(folder.string()) + " && zip -q " +
                            zivuzi::test::shell_quote(archive.string()) + " readme.txt setup.exe");
  // The served copy and the signed file both become the archive, so the signature covers the zip
  // and not the installer inside it.
  package_ = zivuzi::test::read_whole_file(archive);
  test::write_bytes(package_file_, package_);

  const auto result = install(key.public_key_setting(), key.sign_setting(package_file_));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(recorded_.program.filename(), "setup.exe");
  // The installer lies in a folder of its own directly below the temporary folder, hence two steps
  // up.
  EXPECT_EQ(recorded_.program.parent_path().parent_path(), temp_.path());
  EXPECT_EQ(zivuzi::test::read_whole_file(recorded_.program), "MZ the real installer");
  EXPECT_EQ(recorded_.arguments, "/P /R /UPDATE /ARGS");
  EXPECT_EQ(recorded_.events, (std::vector<std::string>{"launch", "exit 0"}));
}

}  // namespace
}  // namespace zivuzi::update
