/*
 * Feeds menu ids to a MenuHandler and looks at what it did in two places: the list of calls its
 * actions recorded, and the .update-apply file in its data directory. Each test makes a scratch
 * directory and a recorder first and the handler after them, since the recorded actions point back
 * at the recorder. Nothing is really opened, stopped or ended. The last two tests give an empty
 * data directory, which stands for the working directory.
 */
#include "tray/menu_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zivuzi::tray {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAreArray;

constexpr const char* kDashboard = "https://dashboard.example.test/app";

// A fresh directory below the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("zivuzi-tray-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // With an error code a failed removal is ignored and does not throw out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// All actions write to one list, so the order between different actions is checked too: quit has
// to stop the server, remove the tray and then end with 0.
struct Recorder {
  std::vector<std::string> calls;
  // The actions hold this, so the recorder must stay where it is and outlive the handler that gets
  // them.
  MenuActions actions() {
    MenuActions actions{
        [this](const std::string& url) { calls.push_back("open " + url); },
        [this] { calls.push_back("stop server"); },
        [this] { calls.push_back("remove tray"); },
        [this](int status) { calls.push_back("end " + std::to_string(status)); },
    };
    // These are set by name after the first four. update_check_requested stays unset, so most
    // tests also show that the handler manages without it.
    actions.open_file = [this](const std::filesystem::path& file) {
      calls.push_back("open file " + file.string());
    };
    actions.restart_server = [this] { calls.push_back("restart server"); };
    actions.toggle_start_at_sign_in = [this] { calls.push_back("toggle start at sign-in"); };
    return actions;
  }
};

// Gives an empty string for a file that cannot be opened, so a missing trigger fails the
// comparison and does not throw.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(MenuHandler, EachIdDoesItsOwnThingAndNothingElse) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    bool writes_trigger;
  };
  // After the real ids come near misses that must do nothing: other endings, a capital letter, a
  // trailing space, and entries that are only labels. The s suffix keeps the NUL in
  // "open_zivuzi\0", making it 12 characters; a comparison that stopped at the NUL would take it
  // for the real id.
  const std::vector<Case> cases = {
      {"open_zivuzi", {"open http://localhost:9876"}, false},
      {"open_dashboard", {"open "s + kDashboard}, false},
      {"check_updates", {}, true},
      {"show_log", {"open file <dir>/zivuzi.log"}, false},
      {"restart_server", {"restart server"}, false},
      {"start_at_sign_in", {"toggle start at sign-in"}, false},
      {"quit", {"stop server", "remove tray", "end 0"}, false},
      {"show_logs", {}, false},
      {"restart", {}, false},
      {"title", {}, false},
      {"status", {}, false},
      {"", {}, false},
      {"Quit", {}, false},
      {"quit ", {}, false},
      {"open_zivuzi\0"s, {}, false},
      {"check_update", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id: " + c.id);
    ScratchDir dir;
    Recorder recorder;
    const MenuHandler handler(dir.path(), kDashboard, recorder.actions());
    handler(c.id);
    std::vector<std::string> expected = c.calls;
    for (std::string& call : expected) {
      // The directory is new in each round, so the table holds a mark of six characters in its
      // place. In "open file <dir>/zivuzi.log" it is found at 10: the first 10 characters stay,
      // and the name from 16 on is joined to the real path.
      if (const auto at = call.find("<dir>/"); at != std::string::npos) {
        call = call.substr(0, at) + (dir.path() / call.substr(at + 6)).string();
      }
    }
    EXPECT_THAT(recorder.calls, ElementsAreArray(expected));
    EXPECT_EQ(std::filesystem::exists(dir.path() / ".update-apply"), c.writes_trigger);
  }
}

TEST(MenuHandler, OnlyCheckForUpdatesTellsTheUpdateCycleAndOnlyAfterWritingTheTrigger) {
  for (const std::string id : {"check_updates", "open_zivuzi", "open_dashboard", "status"}) {
    SCOPED_TRACE("id: " + id);
    ScratchDir dir;
    Recorder recorder;
    MenuActions actions = recorder.actions();
    std::vector<bool> trigger_when_told;
    // Looks for the file at the moment of the call, not afterwards. A single true therefore means
    // told once, with the trigger already written.
    actions.update_check_requested = [&] {
      trigger_when_told.push_back(std::filesystem::exists(dir.path() / ".update-apply"));
    };
    const MenuHandler handler(dir.path(), kDashboard, std::move(actions));
    handler(id);
    if (id == "check_updates") {
      EXPECT_THAT(trigger_when_told, ElementsAreArray({true}));
    } else {
      EXPECT_TRUE(trigger_when_told.empty());
    }
  }
}

TEST(MenuHandler, CheckForUpdatesWritesTrayAndReplacesAnEarlierFile) {
  ScratchDir dir;
  Recorder recorder;
  const MenuHandler handler(dir.path(), kDashboard, recorder.actions());
  {
    // Longer than "tray", so writing over it without cutting it off would leave a tail. The block
    // closes the file before the handler runs.
    std::ofstream old(dir.path() / ".update-apply", std::ios::binary);
    old << "a much longer earlier content\n";
  }
  handler("check_updates");
  EXPECT_EQ(read_file(dir.path() / ".update-apply"), "tray");
  handler("check_updates");
  EXPECT_EQ(read_file(dir.path() / ".update-apply"), "tray");
  // One entry after two writes: no helper file is left beside the trigger.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The handler must neither create the directory nor let the failed write escape as an exception.
TEST(MenuHandler, CheckForUpdatesIntoAMissingDirectoryIsIgnored) {
  ScratchDir dir;
  Recorder recorder;
  const MenuHandler handler(dir.path() / "missing", kDashboard, recorder.actions());
  handler("check_updates");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(MenuHandler, ShowLogWithoutADataDirectoryOpensTheLogInTheWorkingDirectory) {
  ScratchDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Recorder recorder;
  const MenuHandler handler("", kDashboard, recorder.actions());
  handler("show_log");
  // Asked from the system and not built from dir.path(), which may spell the same folder
  // differently, for example through a symbolic link.
  const std::filesystem::path expected = std::filesystem::current_path() / "zivuzi.log";
  // The working directory belongs to the whole process. It is put back before the check and before
  // the scratch directory is removed, which Windows refuses for a current directory.
  std::filesystem::current_path(before);
  EXPECT_THAT(recorder.calls, ElementsAreArray({"open file " + expected.string()}));
}

TEST(MenuHandler, CheckForUpdatesWithoutADataDirectoryWritesIntoTheWorkingDirectory) {
  ScratchDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Recorder recorder;
  const MenuHandler handler("", kDashboard, recorder.actions());
  handler("check_updates");
  // Once this is restored, the read below goes through the full path and shows that the file
  // landed in the scratch directory.
  std::filesystem::current_path(before);
  EXPECT_EQ(read_file(dir.path() / ".update-apply"), "tray");
}

}  // namespace
}  // namespace zivuzi::tray
