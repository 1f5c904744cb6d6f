/*
 * Checks decode_base64 against one table of inputs, each paired with its decoded bytes or its
 * exact error text. The fixture holds no state: a row reaches the test body through GetParam(),
 * and its flag picks the branch that judges the result. Messages are compared whole, so a change
 * of wording, byte value or offset in the decoder makes rows fail.
 */
#include "update/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zivuzi::update {
namespace {

// The flag decides how the expected text is read, so it must agree with the row's kind. Both texts
// are std::string because inputs and decoded bytes may contain zero bytes.
struct DecodeCase {
  std::string input;
  std::string expected;  // decoded bytes, or the error text
  bool ok;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrExactError) {
  const auto& c = GetParam();
  const auto result = decode_base64(c.input);
  if (c.ok) {
    // Ends the test on an unexpected error, because the next check dereferences the result and
    // needs a value there.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Compares length and content, so zero bytes inside the decoded data count too.
    EXPECT_EQ(std::string(result->begin(), result->end()), c.expected);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
  }
}

// The last group concerns leftover bits. In "Zh==" two symbols carry 12 bits for one byte, so the
// low four bits of the second must be zero: h is 33, binary 100001, and fails, while g is 32,
// binary 100000, and gives "f". The input with a zero byte passes its length, 4, since a bare
// literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(
        // RFC 4648 test vectors and the full alphabet
        DecodeCase{"", "", true}, DecodeCase{"Zg==", "f", true}, DecodeCase{"Zm8=", "fo", true},
        DecodeCase{"Zm9v", "foo", true}, DecodeCase{"Zm9vYg==", "foob", true},
        DecodeCase{"Zm9vYmE=", "fooba", true}, DecodeCase{"Zm9vYmFy", "foobar", true},
        DecodeCase{"+/+/", "\xfb\xff\xbf", true},
        DecodeCase{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                   std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                               32),
                   true},
        // symbols: the first bad byte, its decimal value and zero-based offset
        DecodeCase{"Zm9v!mFy", "Invalid symbol 33, offset 4.", false},
        DecodeCase{" Zm9v", "Invalid symbol 32, offset 0.", false},
        DecodeCase{"Zm9v\n", "Invalid symbol 10, offset 4.", false},
        DecodeCase{"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8.", false},
        DecodeCase{"Zm-v", "Invalid symbol 45, offset 2.", false},  // URL-safe alphabet
        DecodeCase{"Zm_v", "Invalid symbol 95, offset 2.", false},
        DecodeCase{"Zm9\xc3\xa9", "Invalid symbol 195, offset 3.", false},
        DecodeCase{std::string("Zm\0v", 4), "Invalid symbol 0, offset 2.", false},
        DecodeCase{"Zg==Zm9v", "Invalid symbol 90, offset 4.", false},  // data after padding
        DecodeCase{"Z=g=", "Invalid symbol 103, offset 2.", false},
        // a bad symbol is reported before a bad length
        DecodeCase{"Zm9!Y", "Invalid symbol 33, offset 3.", false},
        // length: the whole input's length in bytes
        DecodeCase{"Z", "Invalid input length: 1", false},
        DecodeCase{"Zm9", "Invalid input length: 3", false},
        DecodeCase{"Zm9vY", "Invalid input length: 5", false},
        DecodeCase{"Zg=", "Invalid input length: 3", false},  // padding missing
        DecodeCase{"Zg", "Invalid input length: 2", false},
        DecodeCase{"Zg===", "Invalid input length: 5", false},
        // padding
        DecodeCase{"Z===", "Invalid padding", false}, DecodeCase{"====", "Invalid padding", false},
        DecodeCase{"Zm9v====", "Invalid padding", false},
        // unused bits of the last symbol must be zero
        DecodeCase{"Zh==", "Invalid last symbol 104, offset 1.", false},
        DecodeCase{"Zm9vYh==", "Invalid last symbol 104, offset 5.", false},
        DecodeCase{"Zm9=", "Invalid last symbol 57, offset 2.", false},
        DecodeCase{"Zm/=", "Invalid last symbol 47, offset 2.", false}));

}  // namespace
}  // namespace zivuzi::update
