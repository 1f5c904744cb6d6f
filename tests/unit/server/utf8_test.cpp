/*
 * Two table-driven tests: one checks that arbitrary bytes come back as valid UTF-8, the other that
 * Unicode white space is stripped from both ends of a text. Each loop streams the case's name or
 * input into the failure message, so a failing row can be told from the rest.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace zivuzi {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";  // U+FFFD

// The count states how bad input must be split. In the overlong case E0 80 AF gives three marks,
// because 80 cannot follow E0, while E2 82 cut short by x gives one.
std::string r(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += kR;
  return s;
}

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // A literal is broken before b because the escape would otherwise swallow that hex digit. The
  // nul case passes its length, as a plain literal would end at the nul.
  const Case cases[] = {
      {"ascii", "ready\r\n", "ready\r\n"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + r(2) + "b"},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", r(4)},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", r(5)},
      {"surrogate", "\xED\xA0\x80", r(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"broken-off sequence is one",
       "\xE2\x82"
       "x",
       r(1) + "x"},
      {"broken-off four-byte sequence is one",
       "\xF0\x9F\x96"
       "x",
       r(1) + "x"},
      {"truncated at the end", "ok\xF0\x9F", "ok" + r(1)},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.name;
  }
}

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  ready\r\n", "ready"},
      {"\t a  b \n", "a  b"},
      {"\r\n", ""},
      {" \t\v\f", ""},
      {"", ""},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE2\x80\xA8x\xE3\x80\x80", "x"},                          // U+2028, U+3000
      {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},              // U+1680, U+200A, U+202F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"[stderr]   ready\n", "[stderr]   ready"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace zivuzi
