// The start at sign-in through XDG autostart entries, on folders of the test's own.

#include "shell/linux/xdg_autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace zivuzi::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the XDG autostart switch on a private folder tree under the temp folder, then checks the
// free functions for Exec quoting, folder lookup and key editing by tables. The fixture names one
// user folder and two system folders, and tests put entry files into them before they ask the
// switch. Reads and sets go through newly made switch objects, so a state can only carry over
// through the files. Results are mostly compared as whole file text, so key order and final
// newlines count.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the package installs, as it ships it.
std::string package_entry() {
  // Read from the source tree, so an edit to the shipped entry reaches these tests at once. A file
  // that can't be opened gives an empty string here, not an error.
  return read_file(std::filesystem::path(ZIVUZI_SOURCE_DIR) / "packaging/linux/autostart.desktop");
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  // The process id keeps test programs that run at the same time apart. Tests within one process
  // share the folder name, so leftovers are cleared first. The folders are only named here;
  // write() creates them when a test needs them.
  XdgAutostartTest()
      : root_(std::filesystem::temp_directory_path() /
              ("zivuzi-autostart-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    dirs_.user = root_ / "home/.config/autostart";
    dirs_.system = {root_ / "etc/xdg-first/autostart", root_ / "etc/xdg/autostart"};
  }
  ~XdgAutostartTest() override { std::filesystem::remove_all(root_); }

  XdgAutostart autostart(std::filesystem::path executable = "/usr/lib/kestrova-zivuzi/zivuzi") {
    // The id decides the file name that user_file() and system_file() look for, and the name and
    // comment come back as Name= and Comment= in an entry the switch writes itself.
    return XdgAutostart(
        dirs_, {std::move(executable), "Kestrova Zivuzi", "Connect your 3D printers to Kestrova",
                "com.kestrova.zivuzi", false});
  }
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  std::filesystem::path user_file() const { return dirs_.user / "com.kestrova.zivuzi.desktop"; }
  // The second system folder, which leaves the first one free for an entry that outranks it.
  std::filesystem::path system_file() const {
    return dirs_.system[1] / "com.kestrova.zivuzi.desktop";
  }
  // Keeps "no file" apart from "an empty file", since removing the user's entry and emptying it
  // are different results.
  std::optional<std::string> user_text() const {
    if (!std::filesystem::exists(user_file())) return std::nullopt;
    return read_file(user_file());
  }
  bool on() {
    auto state = autostart().read();
    EXPECT_TRUE(state.has_value()) << state.error().message;
    EXPECT_FALSE(state->administrator_decides);
    return state->on;
  }
  // Reads back through a new object after the write. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  void set(bool wanted) {
    auto done = autostart().set(wanted);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(on(), wanted) << "as the switch reads it afresh";
  }

  std::filesystem::path root_;
  AutostartDirs dirs_;
};

// Off can't edit the package's file, so it writes a user entry of the same name that outranks it.
// On then deletes that file instead of writing Hidden=false, so later changes to the package's
// entry still take effect.
TEST_F(XdgAutostartTest, OffHidesThePackagesEntryAndOnRemovesWhatHidIt) {
  write(system_file(), package_entry());
  EXPECT_TRUE(on());
  set(false);
  ASSERT_TRUE(user_text().has_value());
  // The line breaks on both sides make this match a whole line, not the tail of a longer key.
  EXPECT_THAT(*user_text(), HasSubstr("\nHidden=true\n"));
  EXPECT_EQ(desktop_entry_value(*user_text(), "Type"), "Application");
  // Off again changes nothing.
  set(false);
  set(true);
  EXPECT_FALSE(user_text().has_value()) << "the package's entry counts again, as it is";
  EXPECT_EQ(read_file(system_file()), package_entry()) << "the package's entry is never touched";
  set(true);
  EXPECT_FALSE(user_text().has_value());
}

// Entries that the desktops' own start-up settings write, and one the user wrote: each is read as
// the desktop reads it, and turning it over keeps what the user put into it.
TEST_F(XdgAutostartTest, TheUsersOwnEntriesAreReadAndTurnedOverInPlace) {
  struct Case {
    const char* what;
    bool package;      // the package's entry is installed
    std::string user;  // the user's entry before
    bool on_before;
    bool wanted;
    std::optional<std::string> user_after;  // nothing: removed
  };
  const std::string pkg = package_entry();
  // Hidden stands before another key, so the result shows that its value changes in place and
  // isn't moved to the end. Adding keys this way needs package text that ends in a newline and
  // whose last group is [Desktop Entry].
  const std::string hidden_copy = pkg + "Hidden=true\nX-KDE-autostart-after=panel\n";
  // Both switches have to allow the start: on flips GNOME's key where it stands and adds
  // Hidden=false at the end, while the delay is kept.
  const std::string gnome_off =
      pkg + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-Delay=5\n";
  const std::string custom =
      "[Desktop Entry]\nType=Application\nName=Zivuzi for me\n"
      "Exec=/opt/zivuzi/zivuzi\nX-Note=mine\n";
  // Without an Exec line this entry can only hide. Turned to Hidden=false it would still cover the
  // package's entry and start nothing, so on has to delete it.
  const std::string plain_hide =
      "[Desktop Entry]\nType=Application\nName=Kestrova Zivuzi\n"
      "Hidden=true\n";
  const Case cases[] = {
      {"a copy the desktop hid, with a key of its own: on shows it again", true, hidden_copy, false,
       true, pkg + "Hidden=false\nX-KDE-autostart-after=panel\n"},
      {"GNOME's switch: on flips it", true, gnome_off, false, true,
       pkg + "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=5\nHidden=false\n"},
      {"a plain hiding entry of another tool: on removes it", true, plain_hide, false, true,
       std::nullopt},
      {"the user's own entry without the package: off hides it", false, custom, true, false,
       custom + "Hidden=true\n"},
      {"the user's own entry over the package's: off hides it, on shows it", true,
       custom + "Hidden=true\n", false, true, custom + "Hidden=false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A user entry left by the case before would outrank whatever this case installs.
    std::filesystem::remove_all(root_);
    if (c.package) write(system_file(), pkg);
    write(user_file(), c.user);
    EXPECT_EQ(on(), c.on_before);
    set(c.wanted);
    EXPECT_EQ(user_text(), c.user_after);
  }
}

TEST_F(XdgAutostartTest, WithoutAnEntryThatStartsItTheUserGetsAnEntryOfTheirOwn) {
  struct Case {
    const char* what;
    std::optional<std::string> system;  // the system's entry, if any
  };
  // In both cases deleting a user entry would not be enough, as nothing below it starts the
  // program. On therefore has to write a complete entry with its own Exec line.
  for (const Case& c :
       {Case{"a copy without the package", std::nullopt},
        Case{"the administrator hid the package's entry", package_entry() + "Hidden=true\n"}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    if (c.system) write(system_file(), *c.system);
    EXPECT_FALSE(on());
    set(true);
    ASSERT_TRUE(user_text().has_value());
    EXPECT_EQ(*user_text(),
              "[Desktop Entry]\nType=Application\nName=Kestrova Zivuzi\n"
              "Comment=Connect your 3D printers to Kestrova\n"
              "Exec=/usr/lib/kestrova-zivuzi/zivuzi\nTerminal=false\n");
    set(false);
    // An entry just as set(true) wrote it is deleted by off, while the custom entry in the test
    // above holds the user's own keys and is kept with Hidden=true added.
    EXPECT_FALSE(user_text().has_value()) << "nothing else would start it";
    if (c.system) {
      EXPECT_EQ(read_file(system_file()), *c.system);
    }
  }
}

TEST_F(XdgAutostartTest, TheFirstSystemFolderThatHoldsTheEntryCounts) {
  // The hidden entry in the first folder wins outright; the search doesn't go on to a later folder
  // that would start the program.
  write(dirs_.system[0] / "com.kestrova.zivuzi.desktop", package_entry() + "Hidden=true\n");
  write(system_file(), package_entry());
  EXPECT_FALSE(on());
  std::filesystem::remove(dirs_.system[0] / "com.kestrova.zivuzi.desktop");
  EXPECT_TRUE(on());
}

TEST_F(XdgAutostartTest, ThePathOfACopyWithoutThePackageIsQuotedForExec) {
  auto started = autostart(root_ / "my programs" / "zivuzi");
  ASSERT_TRUE(started.set(true).has_value());
  // The expected text only adds quotes, so it holds as long as the temp folder's path has no
  // character that needs a backslash or a doubled percent sign.
  EXPECT_EQ(desktop_entry_value(*user_text(), "Exec"),
            "\"" + (root_ / "my programs" / "zivuzi").string() + "\"");
}

TEST_F(XdgAutostartTest, WithoutAHomeNothingIsWritten) {
  // An empty user folder stands for "no home", as autostart_dirs() returns it when neither
  // variable is set. Reading then fails too, instead of reporting off.
  dirs_.user.clear();
  EXPECT_FALSE(autostart().read().has_value());
  EXPECT_FALSE(autostart().set(true).has_value());
}

TEST(XdgAutostart, ExecArguments) {
  struct Case {
    std::string path;
    std::optional<std::string> value;  // as the entry's line holds it; nothing: refused
  };
  // The C++ literal adds a third layer of escapes: $ becomes \$ inside the quotes and \\$ in the
  // file, typed here with four backslashes. A backslash in the path ends up as four in the file
  // and eight here. A percent sign is doubled without needing quotes, and a line break or an
  // equals sign is refused.
  const Case cases[] = {
      {"/usr/lib/kestrova-zivuzi/zivuzi", "/usr/lib/kestrova-zivuzi/zivuzi"},
      {"/home/a b/zivuzi", "\"/home/a b/zivuzi\""},
      {"/opt/100%/zivuzi", "/opt/100%%/zivuzi"},
      // Inside the quotes " ` $ \ take a backslash; the value's escape then doubles each one.
      {"/opt/$HOME/`id`/\"q\"/a\\b", "\"/opt/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"/a\\\\\\\\b\""},
      {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
      {"/opt/line\nbreak", std::nullopt},
      {"/opt/a=b/zivuzi", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto value = desktop_exec_argument(c.path);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error().message;
      EXPECT_EQ(*value, *c.value);
    } else {
      EXPECT_FALSE(value.has_value());
    }
  }
}

TEST(XdgAutostart, FoldersFromTheEnvironment) {
  struct Case {
    const char* config_home;
    const char* home;
    const char* config_dirs;
    std::string user;
    std::vector<std::string> system;
  };
  // A relative config home is ignored in favour of the home folder, and an empty folder list
  // counts as unset. In "rel::/z" the relative and the empty part are dropped, and the default
  // isn't added because /z remains.
  const Case cases[] = {
      {"/c", "/h", "/x:/y", "/c/autostart", {"/x/autostart", "/y/autostart"}},
      {nullptr, "/h", nullptr, "/h/.config/autostart", {"/etc/xdg/autostart"}},
      {"relative", "/h", "", "/h/.config/autostart", {"/etc/xdg/autostart"}},
      {nullptr, nullptr, "rel::/z", "", {"/z/autostart"}},
  };
  for (const Case& c : cases) {
    const AutostartDirs dirs = autostart_dirs(c.config_home, c.home, c.config_dirs);
    EXPECT_EQ(dirs.user.string(), c.user);
    std::vector<std::string> system;
    for (const auto& dir : dirs.system) system.push_back(dir.string());
    EXPECT_EQ(system, c.system);
  }
}

TEST(XdgAutostart, AValueIsSetInTheDesktopEntryGroupOnly) {
  struct Case {
    std::string text;
    std::string after;
  };
  // A new key goes after the group's last key, before the blank line, and the action group's own
  // Hidden stays. Of two Hidden lines the first is rewritten, even with spaces around its equals
  // sign, and the second dropped. Text without the group gets it put in front.
  const Case cases[] = {
      {"[Desktop Entry]\nName=Z\n\n[Desktop Action x]\nHidden=false\n",
       "[Desktop Entry]\nName=Z\nHidden=true\n\n[Desktop Action x]\nHidden=false\n"},
      {"[Desktop Entry]\nHidden = false\nName=Z\nHidden=false\n",
       "[Desktop Entry]\nHidden=true\nName=Z\n"},
      {"# a comment\n", "[Desktop Entry]\nHidden=true\n# a comment\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_desktop_entry_value(c.text, "Hidden", "true"), c.after);
    EXPECT_EQ(desktop_entry_value(c.after, "Hidden"), "true");
  }
  // A key found only in another group reads as an empty string.
  EXPECT_EQ(desktop_entry_value("[Other]\nHidden=true\n", "Hidden"), "");
}

}  // namespace
}  // namespace zivuzi::shell
