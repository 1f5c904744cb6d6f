#include "shell/line_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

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
  const std::string long_line = std::string(3 * kReadBufferSize + 17, 'x') + "\n";
  FakeStream stream{{long_line + "short\n" + long_line}, std::nullopt};
  const Output out = run(stream);
  EXPECT_EQ(stream.largest_buffer, 8192u);
  EXPECT_THAT(out.lines, ElementsAre(long_line, "short\n", long_line));
}

TEST(ReadLines, ReadErrorHandsOverThePieceThenOneErrorAndStops) {
  FakeStream stream{{"a\npart"}, "Input/output error"};
  const Output out = run(stream);
  EXPECT_THAT(out.lines, ElementsAre("a\n", "part"));
  EXPECT_THAT(out.errors, ElementsAre("Input/output error"));
}

}  // namespace
}  // namespace zivuzi::shell
