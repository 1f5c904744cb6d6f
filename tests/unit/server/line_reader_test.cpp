/*
 * Drives read_lines over a scripted byte stream and collects what it hands to its line and error
 * callbacks. FakeStream decides where one read stops and the next begins, run() connects it to an
 * Output, and the tests compare the collected lines with the bytes sent. They cover splitting at
 * line feeds, the size of the read buffer, the cutting of overlong lines without tearing a UTF-8
 * character apart, and the end by a read error.
 */
#include "shell/line_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/utf8.hpp"

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A stream that hands out the given pieces one read at a time (cut to the buffer when larger),
// then its end, or an error when `error` is set.
struct FakeStream {
  std::deque<std::string> pieces;
  std::optional<std::string> error;
  std::size_t largest_buffer = 0;

  // A count of 0 means the end of the stream, so no scripted piece may be empty: it would be
  // returned as a read of 0 bytes and end the reading early. A piece larger than the buffer stays
  // at the front with the bytes already taken removed.
  Result<std::size_t> operator()(std::span<char> buffer) {
    largest_buffer = std::max(largest_buffer, buffer.size());
    if (pieces.empty()) {
      if (error) return fail(*error);
      return std::size_t{0};
    }
    std::string& front = pieces.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces.pop_front();
    return n;
  }
};

struct Output {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
};

// The stream is taken by reference and wrapped in a lambda, so that largest_buffer is counted in
// the caller's object and can be checked afterwards.
Output run(FakeStream& stream) {
  Output out;
  read_lines([&](std::span<char> b) { return stream(b); },
             [&](std::string line) { out.lines.push_back(std::move(line)); },
             [&](std::string message) { out.errors.push_back(std::move(message)); });
  return out;
}

TEST(ReadLines, SplitsAtLineFeedWhateverTheReadBoundaries) {
  struct Case {
    std::string_view name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
  };
  // Line ends stay part of the line, and a last piece without one is still handed over. The byte
  // string in the last case needs its explicit length of 4, because the zero byte would otherwise
  // end it after \xFF.
  const Case cases[] = {
      {"one read", {"a\nb\r\n\n"}, {"a\n", "b\r\n", "\n"}},
      {"byte by byte", {"a", "\r", "\n", "b", "\n"}, {"a\r\n", "b\n"}},
      {"line across reads", {"hel", "lo\nwor", "ld\n"}, {"hello\n", "world\n"}},
      {"last piece without line feed", {"a\nrest"}, {"a\n", "rest"}},
      {"lone carriage return is no line end", {"a\rb\n"}, {"a\rb\n"}},
      {"nothing at all", {}, {}},
      {"bytes kept as they are",
       {std::string("\xFF\0\x80\n", 4)},
       {std::string("\xFF\0\x80\n", 4)}},
  };
  for (const auto& c : cases) {
    FakeStream stream{c.pieces, std::nullopt};
    const Output out = run(stream);
    EXPECT_THAT(out.lines, ElementsAreArray(c.lines)) << c.name;
    EXPECT_TRUE(out.errors.empty()) << c.name;
  }
}

TEST(ReadLines, ReadsThroughAnEightKibibyteBufferAndKeepsLongerLinesWhole) {
  // Three full buffers and 17 bytes more force the line to be put together from several reads. The
  // next line then begins in the middle of a buffer.
  const std::string long_line = std::string(3 * kReadBufferSize + 17, 'x') + "\n";
  FakeStream stream{{long_line + "short\n" + long_line}, std::nullopt};
  const Output out = run(stream);
  EXPECT_EQ(stream.largest_buffer, 8192u);
  EXPECT_THAT(out.lines, ElementsAre(long_line, "short\n", long_line));
}

TEST(ReadLines, OutputWithoutLineFeedIsCutIntoLinesOfTheBound) {
  constexpr std::size_t B = kMaxLineBytes;
  std::string progress;
  while (progress.size() < 3 * B) progress += "\r progress 42% ";
  // The loop overshoots by up to one repetition of the text; the resize makes it exactly three
  // bounds long, so no short remainder follows the third cut.
  progress.resize(3 * B);
  const std::string a(B, 'a');
  const auto as = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string_view name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
  };
  // A cut moves back to the start of a character that would cross the bound. With B - 1 letters
  // before a two-byte character, the character would fill bytes B and B + 1, so the first line
  // ends at B - 1. After B - 3 letters a three-byte character ends exactly at B and stays.
  // Continuation bytes without a lead byte give no start to move back to and are cut at B. A lead
  // byte at the bound moves to the next line even if the byte after it does not continue it.
  const Case cases[] = {
      {"three times the bound",
       {progress},
       {progress.substr(0, B), progress.substr(B, B), progress.substr(2 * B)}},
      {"then a normal line",
       {progress + "done\n"},
       {progress.substr(0, B), progress.substr(B, B), progress.substr(2 * B), "done\n"}},
      {"a line of the bound with its line feed is whole", {as(B - 1) + "\n"}, {as(B - 1) + "\n"}},
      {"one byte more and its line feed comes alone", {a + "\n"}, {a, "\n"}},
      {"two bytes that straddle the bound",
       {as(B - 1) + "\xC3\xA9" + "b\n"},
       {as(B - 1), std::string("\xC3\xA9") + "b\n"}},
      {"four bytes that straddle the bound",
       {as(B - 2), "\xF0\x9F", "\x98\x80\n"},
       {as(B - 2), "\xF0\x9F\x98\x80\n"}},
      {"three bytes that end at the bound",
       {as(B - 3) + "\xE2\x82\xAC" + "z"},
       {as(B - 3) + "\xE2\x82\xAC", "z"}},
      {"stray continuation bytes are cut anywhere",
       {std::string(B + 1, '\x80')},
       {std::string(B, '\x80'), "\x80"}},
      {"a broken sequence at the bound stays together",
       {as(B - 1) + "\xE2(" + "\n"},
       {as(B - 1), "\xE2(\n"}},
  };
  for (const auto& c : cases) {
    FakeStream stream{c.pieces, std::nullopt};
    const Output out = run(stream);
    EXPECT_EQ(out.lines, c.lines) << c.name;
    std::string sent, joined, decoded_apart;
    for (const auto& piece : c.pieces) sent += piece;
    for (const auto& line : out.lines) {
      EXPECT_LE(line.size(), B) << c.name;
      joined += line;
      decoded_apart += decode_utf8_lossy(line);
    }
    EXPECT_EQ(joined, sent) << c.name;
    // This is why cuts respect characters: each line is decoded on its own, and a two-byte
    // character split between two lines would turn into replacement characters in both.
    EXPECT_EQ(decoded_apart, decode_utf8_lossy(sent)) << c.name;
  }
}

TEST(ReadLines, ReadErrorHandsOverThePieceThenOneErrorAndStops) {
  // The stream fails again on each further read, so a reader that carried on after the error would
  // report it more than once.
  FakeStream stream{{"a\npart"}, "Input/output error"};
  const Output out = run(stream);
  EXPECT_THAT(out.lines, ElementsAre("a\n", "part"));
  EXPECT_THAT(out.errors, ElementsAre("Input/output error"));
}

}  // namespace
}  // namespace zivuzi::shell
