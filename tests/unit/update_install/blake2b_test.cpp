// Our BLAKE2b-512 against the published example and against the cryptography library.

#include "update/blake2b.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "minisign_builder.hpp"

namespace zivuzi::update {
namespace {

std::string hex(const Blake2b512& digest) {
  std::string out;
  for (const auto b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Blake2b512, PublishedExamples) {
  // The example of the algorithm's description (RFC 7693, appendix A) and the empty message.
  EXPECT_EQ(hex(blake2b_512(bytes_of("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(hex(blake2b_512({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

TEST(Blake2b512, AgreesWithTheLibraryAtEveryLengthAroundTheBlocksAndInAnyPieces) {
  std::string message(3 * Blake2b512Stream::kBlockBytes + 3, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 151 + 7);
  // Every length up to three blocks and a bit, each in one piece and in pieces of 1, 127, 128
  // and 129 bytes, so that the last block is full, partial or empty at finish().
  for (std::size_t length = 0; length <= message.size(); ++length) {
    const std::string prefix = message.substr(0, length);
    const Blake2b512 expected = test::library_blake2b_512(prefix);
    EXPECT_EQ(blake2b_512(bytes_of(prefix)), expected) << length;
    for (const std::size_t piece : {1, 127, 128, 129}) {
      Blake2b512Stream stream;
      for (std::size_t at = 0; at < length; at += piece) {
        stream.update(bytes_of(prefix.substr(at, piece)));
        stream.update({});  // empty pieces change nothing
      }
      EXPECT_EQ(stream.finish(), expected) << length << " bytes in pieces of " << piece;
    }
  }
  // A large message: the byte counter crosses many blocks.
  std::string large(5 * 1000 * 1000 + 11, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * i) >> 7);
  EXPECT_EQ(blake2b_512(bytes_of(large)), test::library_blake2b_512(large));
}

}  // namespace
}  // namespace zivuzi::update
