/*
 * Pins the text by which a second launch hands over its directory and arguments: fields joined by
 * | and ended by a NUL. Encoding, decoding and collecting from pieces are each tested against it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/single_instance.hpp"

namespace zivuzi::shell {
namespace {

using namespace std::string_literals;

struct HandOverCase {
  std::string cwd;
  std::vector<std::string> args;
  std::string text;
};

TEST(SecondLaunchText, EncodesAndDecodesTheHandOverText) {
  // The s suffix keeps the closing NUL in the string. No arguments leave no |, while an empty last
  // argument leaves a trailing |, so the two stay distinct.
  const std::vector<HandOverCase> cases = {
      {"/home/ana", {"/opt/zivuzi/zivuzi"}, "/home/ana|/opt/zivuzi/zivuzi\0"s},
      {"", {"zivuzi", "--minimized", "a b"}, "|zivuzi|--minimized|a b\0"s},
      {"C:\\Users\\Ana", {}, "C:\\Users\\Ana\0"s},
      {"/tmp", {"zivuzi", ""}, "/tmp|zivuzi|\0"s},
      {"/d\xc3\xa9j\xc3\xa0", {"\xe2\x86\x92"}, "/d\xc3\xa9j\xc3\xa0|\xe2\x86\x92\0"s},
  };
  for (const HandOverCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_second_launch(c.cwd, c.args), c.text);
    const SecondLaunch decoded = decode_second_launch(c.text);
    EXPECT_EQ(decoded.cwd, c.cwd);
    EXPECT_EQ(decoded.args, c.args);
  }
}

TEST(SecondLaunchText, DecodingStopsAtTheFirstNulAndToleratesItsAbsence) {
  EXPECT_EQ(decode_second_launch("/a|x\0|ignored"s).args, std::vector<std::string>{"x"});
  EXPECT_EQ(decode_second_launch("/a|x|y").args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(decode_second_launch("").cwd, "");
  EXPECT_TRUE(decode_second_launch("\0"s).args.empty());
}

TEST(SecondLaunchText, CollectingEndsAtTheNulOrTheBound) {
  std::string text;
  // False asks for more pieces; true says that the text is complete.
  EXPECT_FALSE(collect_second_launch(text, "/home|zi"));
  EXPECT_TRUE(collect_second_launch(text, "vuzi\0"s));
  EXPECT_EQ(text, "/home|zivuzi\0"s);

  // A sender that never ends its text is cut off at the bound, which completes it.
  std::string endless;
  const std::string piece(4096, 'a');
  std::size_t pieces = 0;
  while (!collect_second_launch(endless, piece)) ++pieces;
  // The piece that completes the text is not counted by the loop, hence the + 1.
  EXPECT_EQ(pieces + 1, kMaxSecondLaunchBytes / piece.size());
  EXPECT_EQ(endless.size(), kMaxSecondLaunchBytes);
  // Once full, further bytes are dropped and the answer stays true.
  EXPECT_TRUE(collect_second_launch(endless, "more"));
  EXPECT_EQ(endless.size(), kMaxSecondLaunchBytes);
}

}  // namespace
}  // namespace zivuzi::shell
