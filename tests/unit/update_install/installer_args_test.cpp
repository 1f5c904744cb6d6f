/*
 * Checks how the program's own arguments are carried through an installer's command line. Tables
 * cover the NSIS and MSI escaping rules one argument at a time, and a further table covers
 * split_windows_arguments, which the NSIS test uses to read its escaped text back. The closing
 * tests compare whole lines, where escaped arguments are joined behind the fixed switches.
 */
#include "update/installer_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/command_line.hpp"

namespace zivuzi::update {
namespace {

// Shared by the NSIS and MSI tables, though the same argument can need different text in each:
// "C:/x y" gets single quote marks in one and doubled ones in the other.
struct EscapeCase {
  std::string argument;
  std::string escaped;
};

class NsisEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(NsisEscape, EscapesAndSplitsBackToTheArgument) {
  const auto& c = GetParam();
  EXPECT_EQ(escape_nsis_argument(c.argument), c.escaped);
  // What the installer's command line parser makes of it must be the argument again.
  EXPECT_EQ(shell::split_windows_arguments(c.escaped), std::vector<std::string>{c.argument});
}

// An empty argument, a space, a tab or a slash calls for quotes; a quote mark alone is only
// escaped. Backslashes before a quote mark are doubled and one more is added for the mark, so one
// becomes three. Those at the end of a quoted argument are doubled too, or the last would escape
// the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Table, NsisEscape,
    ::testing::Values(EscapeCase{"--minimized", "--minimized"}, EscapeCase{"", R"("")"},
                      EscapeCase{"C:/x y", R"("C:/x y")"}, EscapeCase{"a b", R"("a b")"},
                      EscapeCase{"a\tb", "\"a\tb\""}, EscapeCase{"/S", R"("/S")"},
                      EscapeCase{R"(say "hi")", R"("say \"hi\"")"}, EscapeCase{R"(a"b)", R"(a\"b)"},
                      // backslashes: copied unless before a quote or at the end of a quoted one
                      EscapeCase{R"(C:\Program Files\)", R"("C:\Program Files\\")"},
                      EscapeCase{R"(C:\dir\)", R"(C:\dir\)"}, EscapeCase{R"(a\\b)", R"(a\\b)"},
                      EscapeCase{R"(a\"b)", R"(a\\\"b)"}, EscapeCase{R"(a\\"b)", R"(a\\\\\"b)"},
                      EscapeCase{R"(x y\\)", R"("x y\\\\")"},
                      EscapeCase{R"(a/\"b\)", R"("a/\\\"b\\")"}));

class MsiEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(MsiEscape, FollowsEachRule) {
  EXPECT_EQ(escape_msi_argument(GetParam().argument), GetParam().escaped);
}

// Quote marks are doubled because the result sits inside the quoted LAUNCHAPPARGS value. An
// enclosing mark becomes two and a mark within the argument four, so the value "q" with its own
// quotes gets six on each side. For "-name=value" only the value is enclosed.
INSTANTIATE_TEST_SUITE_P(
    Table, MsiEscape,
    ::testing::Values(EscapeCase{"", R"("""")"}, EscapeCase{"--minimized", "--minimized"},
                      EscapeCase{"-x=y", "-x=y"},  // no space or quote: copied
                      EscapeCase{"C:/x", "C:/x"},  // a slash alone changes nothing
                      EscapeCase{R"(C:\a b)", R"(""C:\a b"")"},
                      EscapeCase{"C:/x y", R"(""C:/x y"")"}, EscapeCase{R"(a"b)", R"(""a""""b"")"},
                      EscapeCase{"-x=y z", R"(-x=""y z"")"},
                      EscapeCase{"-x=a=b c", R"(-x=""a=b c"")"},  // split at the first "="
                      EscapeCase{R"(-x="q")", R"(-x=""""""q"""""")"},
                      EscapeCase{"x=y z", R"(""x=y z"")"},    // "=" without a leading "-"
                      EscapeCase{"-xy z", R"(""-xy z"")"}));  // "-" without "="

struct SplitCase {
  std::string text;
  std::vector<std::string> args;
};

class WindowsSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WindowsSplit, SplitsAsTheWindowsRuntime) {
  EXPECT_EQ(shell::split_windows_arguments(GetParam().text), GetParam().args);
}

// Backslashes count in pairs only before a quote mark: two give one backslash and let the mark
// open or close quoting, three give a backslash and a literal mark. Elsewhere they are copied.
// Quotes may start in the middle of an argument, and an empty pair still yields an argument, while
// blanks alone yield none.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsSplit,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"  \t ", {}},
                      SplitCase{"/P /R /UPDATE /ARGS", {"/P", "/R", "/UPDATE", "/ARGS"}},
                      SplitCase{"  a\t\tb  ", {"a", "b"}},
                      SplitCase{R"("C:/x y" z)", {"C:/x y", "z"}},
                      SplitCase{R"(a"b c"d)", {"ab cd"}}, SplitCase{R"("" a "")", {"", "a", ""}},
                      SplitCase{R"(a\b\\c)", {R"(a\b\\c)"}}, SplitCase{R"(a\"b)", {R"(a"b)"}},
                      SplitCase{R"(a\\"b c")", {R"(a\b c)"}}, SplitCase{R"(a\\\"b)", {R"(a\"b)"}},
                      SplitCase{R"("a\\" b)", {R"(a\)", "b"}},
                      SplitCase{R"(trailing\\)", {R"(trailing\\)"}},
                      SplitCase{R"("in ""quoted"" part")", {R"(in "quoted" part)"}},
                      SplitCase{R"("unclosed quote)", {"unclosed quote"}},
                      SplitCase{R"(LAUNCHAPPARGS="")", {"LAUNCHAPPARGS="}}));

TEST(InstallerArguments, NsisLineForThePassiveMode) {
  const std::vector<std::string> none = {"C:\\Apps\\zivuzi.exe"};
  EXPECT_EQ(nsis_arguments(InstallMode::kPassive, none), "/P /R /UPDATE /ARGS");
  // A list without even the program's name must work as well, although the first entry is normally
  // skipped.
  EXPECT_EQ(nsis_arguments(InstallMode::kPassive, std::vector<std::string>{}),
            "/P /R /UPDATE /ARGS");

  // The empty last argument has to appear as a pair of quotes, or it would vanish from the line.
  const std::vector<std::string> some = {"zivuzi", "--minimized", "C:/x y", ""};
  EXPECT_EQ(nsis_arguments(InstallMode::kPassive, some),
            R"(/P /R /UPDATE /ARGS --minimized "C:/x y" "")");
}

TEST(InstallerArguments, MsiLineQuotesThePathAndCarriesTheArguments) {
  const std::string installer = R"(C:\Temp\Kestrova Zivuzi-1.5.0-updater-a1B2c3\x.msi)";
  EXPECT_EQ(msi_arguments(InstallMode::kPassive, installer, std::vector<std::string>{"zivuzi"}),
            R"(/i "C:\Temp\Kestrova Zivuzi-1.5.0-updater-a1B2c3\x.msi" /passive /promptrestart )"
            R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
  // Of the three quote marks ending the expected line, two close the value of -k and the third
  // closes LAUNCHAPPARGS.
  const std::vector<std::string> some = {"zivuzi", "--minimized", "C:/x y", "-k=v w"};
  EXPECT_EQ(msi_arguments(InstallMode::kPassive, "x.msi", some),
            R"(/i "x.msi" /passive /promptrestart AUTOLAUNCHAPP=True )"
            R"(LAUNCHAPPARGS="--minimized ""C:/x y"" -k=""v w""")");
}

TEST(InstallerArguments, MsiexecComesFromSystemRootWhenKnown) {
  EXPECT_EQ(msiexec_program(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  // Without a system root only the bare program name is given, with no folder in front.
  EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
}

}  // namespace
}  // namespace zivuzi::update
