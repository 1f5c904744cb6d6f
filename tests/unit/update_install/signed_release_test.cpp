/*
 * Pins the text that ties a signature's trusted comment to one release: a product word, a version
 * and a platform, parted by single spaces. Tables of comments go through parse_release_comment,
 * which only reads the form, and through check_signed_release, which also holds the signed version
 * and platform against the offered ones and whose refusals are compared word for word. The
 * remaining tests write a comment with release_comment and read it back, and fix how
 * program_platform is put together. No state is shared, so the tests can run in any order.
 */
#include "update/signed_release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/platform.hpp"

namespace zivuzi::update {
namespace {

// The match is strict: exact case, three words, one space between them. A tab, a doubled, leading
// or trailing space, or a fourth word gives nullopt rather than a trimmed result.
TEST(ReleaseComment, OnlyOurExactFormNamesARelease) {
  struct Case {
    std::string comment;
    // Version first, then platform; nullopt when the comment is not in our form.
    std::optional<std::pair<std::string, std::string>> named;
  };
  const Case cases[] = {
      {"kestrova-zivuzi 1.5.0 windows-x86_64", std::pair{"1.5.0", "windows-x86_64"}},
      {"kestrova-zivuzi 1.5.0-rc.1+b.2 linux-x86_64", std::pair{"1.5.0-rc.1+b.2", "linux-x86_64"}},
      // A version word that is no version still claims to be ours: the check refuses it.
      {"kestrova-zivuzi banana windows-x86_64", std::pair{"banana", "windows-x86_64"}},
      {"timestamp:1765000000\tfile:setup.exe", std::nullopt},
      {"", std::nullopt},
      {"kestrova-zivuzi", std::nullopt},
      {"kestrova-zivuzi 1.5.0", std::nullopt},
      {"kestrova-zivuzi 1.5.0 windows-x86_64 nightly", std::nullopt},
      {"kestrova-zivuzi  1.5.0 windows-x86_64", std::nullopt},
      {"kestrova-zivuzi 1.5.0 ", std::nullopt},
      {"kestrova-zivuzi\t1.5.0\twindows-x86_64", std::nullopt},
      {"Kestrova-Zivuzi 1.5.0 windows-x86_64", std::nullopt},
      {"kestrova-zivuzi-beta 1.5.0 windows-x86_64", std::nullopt},
      {" kestrova-zivuzi 1.5.0 windows-x86_64", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_release_comment(c.comment);
    // Has to be an ASSERT: if a comment parsed against expectation, the lines below would
    // dereference an empty `named`.
    ASSERT_EQ(parsed.has_value(), c.named.has_value()) << c.comment;
    if (parsed) {
      EXPECT_EQ(parsed->version, c.named->first) << c.comment;
      EXPECT_EQ(parsed->platform, c.named->second) << c.comment;
    }
  }
}

// Refusals come in a fixed order: form, then version, then platform. A comment for 1.3.0 on
// linux-x86_64, offered as 1.9.0 for windows-x86_64, is therefore refused for its version alone.
TEST(ReleaseComment, TheSignedReleaseMustBeTheOfferedOne) {
  const std::string kNotOurs =
      "The update package is not signed as a release of Kestrova Zivuzi (its trusted comment "
      "does not read \"kestrova-zivuzi <version> <platform>\"), so it is refused; version 1.5.0 "
      "stays";
  struct Case {
    std::string comment;
    std::string offered;
    std::string error;  // empty: accepted
  };
  // A leading "v" on either side makes no difference, but the rest of the version must agree,
  // build part included: 1.9.0+build.2 is refused for an offered 1.9.0, though semver gives both
  // the same precedence. The platform is compared whole, so windows-x86_64-msi does not pass as
  // windows-x86_64.
  const Case cases[] = {
      {"kestrova-zivuzi 1.9.0 windows-x86_64", "1.9.0", ""},
      {"kestrova-zivuzi 1.9.0 windows-x86_64", "v1.9.0", ""},
      {"kestrova-zivuzi v1.9.0 windows-x86_64", "1.9.0", ""},
      {"kestrova-zivuzi 1.9.0-rc.1+b.7 windows-x86_64", "1.9.0-rc.1+b.7", ""},
      {"kestrova-zivuzi 1.3.0 windows-x86_64", "1.9.0",
       "The update package offered as version 1.9.0 is signed as version 1.3.0, so it is "
       "refused; version 1.5.0 stays"},
      {"kestrova-zivuzi 1.9.0+build.2 windows-x86_64", "1.9.0",
       "The update package offered as version 1.9.0 is signed as version 1.9.0+build.2, so it is "
       "refused; version 1.5.0 stays"},
      {"kestrova-zivuzi 1.9.0-rc.1 windows-x86_64", "1.9.0",
       "The update package offered as version 1.9.0 is signed as version 1.9.0-rc.1, so it is "
       "refused; version 1.5.0 stays"},
      {"kestrova-zivuzi banana windows-x86_64", "1.9.0",
       "The update package offered as version 1.9.0 is signed as version banana, so it is "
       "refused; version 1.5.0 stays"},
      {"kestrova-zivuzi 1.9.0 linux-x86_64", "1.9.0",
       "The update package offered for windows-x86_64 is signed for linux-x86_64, so it is "
       "refused; version 1.5.0 stays"},
      {"kestrova-zivuzi 1.9.0 windows-x86_64-msi", "1.9.0",
       "The update package offered for windows-x86_64 is signed for windows-x86_64-msi, so it is "
       "refused; version 1.5.0 stays"},
      // Not signed as a release of ours at all: minisign's own comment, another product's, ours
      // cut short or added to.
      {"timestamp:1765000000\tfile:setup.exe\thashed", "1.9.0", kNotOurs},
      {"", "1.9.0", kNotOurs},
      {"other-product 1.9.0 windows-x86_64", "1.9.0", kNotOurs},
      {"kestrova-zivuzi 1.9.0", "1.9.0", kNotOurs},
      {"kestrova-zivuzi 1.9.0 windows-x86_64 nightly", "1.9.0", kNotOurs},
      // Both wrong: the version is named first.
      {"kestrova-zivuzi 1.3.0 linux-x86_64", "1.9.0",
       "The update package offered as version 1.9.0 is signed as version 1.3.0, so it is "
       "refused; version 1.5.0 stays"},
  };
  for (const auto& c : cases) {
    // Platform and installed version are the same for each case; 1.5.0 is the version that the
    // messages say stays.
    const auto result = check_signed_release(c.comment, c.offered, "windows-x86_64", "1.5.0");
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not reached on an
      // accepted result.
      EXPECT_TRUE(result.has_value()) << c.comment << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.comment;
      EXPECT_EQ(result.error().message, c.error) << c.comment;
    }
  }
}

TEST(ReleaseComment, TheToolsCommentIsReadBack) {
  EXPECT_EQ(release_comment("1.5.0-rc.1", "windows-x86_64"),
            "kestrova-zivuzi 1.5.0-rc.1 windows-x86_64");
  // Writer and reader must change together; a new separator or word order in just one of them
  // fails here.
  const auto parsed = parse_release_comment(release_comment("1.5.0", "linux-x86_64"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, "1.5.0");
  EXPECT_EQ(parsed->platform, "linux-x86_64");
}

TEST(ReleaseComment, ThisProgramsPlatformIsTargetAndArch) {
  EXPECT_EQ(program_platform(),
            std::string(shell::build_os_name()) + "-" + std::string(shell::build_arch()));
}

}  // namespace
}  // namespace zivuzi::update
