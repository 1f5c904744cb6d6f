// Semantic versions: parsing, canonical text and precedence (build metadata breaking ties).

#include "common/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivuzi {
namespace {

// Checks parse_semver in both directions, from text to parts and back to the same text, and its
// exact messages for malformed input. The ordering tests then build versions through the helper
// v() and compare them, with build metadata deciding between versions that are otherwise equal.
TEST(SemVer, ParsesAndPrintsCanonically) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Only the first hyphen after the patch number opens the pre-release, so "1.0.0--" has the
  // single identifier "-". Build identifiers may have leading zeros, as in "001", and to_string()
  // must keep them. The largest number accepted is the 64-bit maximum.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.4.0", 1, 4, 0, {}, {}},
      {"1.4.0-beta.1", 1, 4, 0, {"beta", "1"}, {}},
      {"1.4.0+build.7", 1, 4, 0, {}, {"build", "7"}},
      {"1.0.0-alpha-1.x-y+001.sha-5114f85", 1, 0, 0, {"alpha-1", "x-y"}, {"001", "sha-5114f85"}},
      {"1.0.0--", 1, 0, 0, {"-"}, {}},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RejectsMalformedVersionsSayingWhy) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages quote the whole segment between separators, not just the bad character: "v1" for
  // "v1.4.0". The number 18446744073709551616 is one above the 64-bit maximum. "01" is refused as
  // a pre-release identifier, though build metadata may contain it.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.4", "unexpected end of input while parsing patch version number"},
      {"1.4.0.1", "unexpected character '.' after patch version number"},
      {"v1.4.0", "unexpected character in major version number: \"v1\""},
      {" 1.4.0", "unexpected character in major version number: \" 1\""},
      {"1..0", "empty minor version number"},
      {"01.4.0", "invalid leading zero in major version number"},
      {"1.04.0", "invalid leading zero in minor version number"},
      {"1.4.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.4.0-", "empty identifier segment in pre-release"},
      {"1.4.0-beta..1", "empty identifier segment in pre-release"},
      {"1.4.0-beta.01", "invalid leading zero in pre-release identifier \"01\""},
      {"1.4.0-bet@", "unexpected character in pre-release identifier: \"bet@\""},
      {"1.4.0+", "empty identifier segment in build metadata"},
      {"1.4.0+a+b", "unexpected character in build metadata identifier: \"a+b\""},
      {"1.4.0-\xC3\xA9", "unexpected character in pre-release identifier: \"\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.message);
  }
}

// Parses a version the test takes to be valid. A bad text is recorded as a failure and replaced by
// a default SemVer, so the calling test carries on.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, PrecedenceFollowsTheChainInOrder) {
  // Each version is lower than every one after it.
  const char* chain[] = {
      "0.9.99",           "1.0.0-0",        "1.0.0-2",
      "1.0.0-11",         "1.0.0-alpha",    "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",     "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",     "1.0.0",
      "1.0.0+0",          "1.0.0+7",        "1.0.0+build",
      "1.0.0+build.7",    "1.0.0+build.11", "1.0.0+build.11.a",
      "1.0.1-alpha",      "1.0.1",          "1.2.0",
      "1.10.0",           "2.0.0",          "18446744073709551615.0.0",
  };
  // Compares every pair in both directions and each version with itself, 24 by 24, so a comparison
  // that is not symmetric shows up too.
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      // The order of the indexes is the expected result, so a new version must be inserted at its
      // exact rank and must not equal a neighbour.
      auto expected = i <=> j;
      EXPECT_EQ(compare(v(chain[i]), v(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVer, ReleaseCheckDecisions) {
  // The comparisons the release check makes against the running 1.4.0.
  const SemVer current = v("1.4.0");
  EXPECT_FALSE(v("1.4.0") > current);
  EXPECT_TRUE(v("1.4.1") > current);
  EXPECT_FALSE(v("1.4.0-beta.1") > current);
  // Build metadata counts here: the same version with a build part is newer than the one without.
  EXPECT_TRUE(v("1.4.0+build.7") > current);
  EXPECT_FALSE(v("1.3.99") > current);
  // Numeric identifiers compare by value however long they are.
  EXPECT_TRUE(v("1.4.0-99999999999999999999999") < v("1.4.0-100000000000000000000000"));
  // A numeric identifier ranks below one with letters, whatever its size.
  EXPECT_TRUE(v("1.4.0-99999999999999999999999") < v("1.4.0-a"));
}

}  // namespace
}  // namespace zivuzi
