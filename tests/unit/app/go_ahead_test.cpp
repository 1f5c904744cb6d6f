// The go-ahead for a waiting update: which clicks install it, with the real update cycle and the
// real notices, in a world of recorded files, an injected clock and the user's clicks.

#include "update/go_ahead.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "update/update_cycle.hpp"
#include "update/update_notices.hpp"

namespace zivuzi::update {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

const std::filesystem::path kDataDir = "/data/com.kestrova.zivuzi";
const std::filesystem::path kTrigger = kDataDir / ".update-apply";

UpdateDescription release(std::string version) {
  UpdateDescription update;
  update.version = std::move(version);
  update.current_version = "1.4.0";
  update.download_url = "https://updates.test/zivuzi-" + update.version + ".exe";
  return update;
}

// The program around the cycle: the feed's answers, the trigger file, the clock, and the notices
// the user is shown, which the user may click later in any order.
struct World {
  std::vector<CheckResult> feed;
  std::size_t checks = 0;
  std::set<std::filesystem::path> files;
  milliseconds clock{-5000};  // since boot; the first check comes at 0
  bool requested = false;
  std::shared_ptr<GoAhead> go_ahead = std::make_shared<GoAhead>();
  std::vector<std::string> lines;  // the cycle's messages
  std::vector<UpdateNotice> shown;
  UpdateNotices notices{"1.4.0", [this](UpdateNotice notice) { shown.push_back(notice); }};
  std::optional<std::string> installed;
  milliseconds installed_at{};
  // Run at every step of the cycle: "sleep", "check", "remove" (the trigger file) and "log"
  // (after a line was written).
  std::function<void(World&, std::string_view step)> at;

  // Check for Updates in the menu: the menu handler's file, then its click.
  void menu_click() {
    files.insert(kTrigger);
    go_ahead->click();
    requested = true;
    notices.check_requested();
  }
  // A click on a notice that was shown: the same, for the version it showed.
  void notice_click(const UpdateNotice& notice) {
    ASSERT_TRUE(notice.click_installs);
    files.insert(kTrigger);
    go_ahead->click(notice.version);
    requested = true;
    notices.check_requested();
  }
  const UpdateNotice& notice_of(std::string_view version) const {
    for (const UpdateNotice& notice : shown) {
      if (notice.version == version) return notice;
    }
    throw std::runtime_error("no notice of " + std::string(version));
  }
  void step(std::string_view what) {
    if (at) at(*this, what);
  }

  void run(milliseconds until) {
    UpdateCycleDeps d;
    d.data_dir = kDataDir;
    d.current_version = "1.4.0";
    d.obtain_updater = [this]() -> Result<std::function<CheckResult()>> {
      return [this]() -> CheckResult {
        step("check");
        return feed.at(std::min(checks++, feed.size() - 1));
      };
    };
    d.install = [this](const UpdateDescription& update) -> Result<void> {
      installed = update.version;
      installed_at = clock;
      return {};
    };
    d.restart = [] {};
    d.now = [] { return std::chrono::system_clock::time_point{}; };
    d.since_boot = [this] { return clock; };
    d.sleep = [this, until](milliseconds duration) {
      clock += duration;
      step("sleep");
      return clock < until;
    };
    d.take_check_request = [this] { return std::exchange(requested, false); };
    d.go_ahead = go_ahead;
    d.on_outcome = [this](const CycleReport& report) { notices.report(report); };
    d.files.exists = [this](const std::filesystem::path& path) { return files.contains(path); };
    d.files.remove = [this](const std::filesystem::path& path) {
      files.erase(path);
      step("remove");
    };
    d.files.append = [this](const std::filesystem::path&, std::chrono::system_clock::time_point,
                            std::string_view line) {
      lines.emplace_back(line.substr(line.find("] ") + 2));
      lines.back().pop_back();  // the line feed
      step("log");
    };
    notices.cycle_started();
    run_update_cycle(d);
  }
};

// A click made before the found update began to wait only asked, wherever it falls around that
// moment; the first click after it installs. The wait begins between the deletion of the last
// trigger file and the waiting line.
TEST(GoAhead, OnlyAClickAfterTheWaitBeganInstalls) {
  constexpr milliseconds kLaterClick{20'000};  // the go-ahead of the cases that only asked
  struct Case {
    const char* name;
    std::function<void(World&, std::string_view step)> at;
    milliseconds installed_at;
  };
  const std::vector<Case> cases = {
      {"clicked during the start delay",
       [](World& w, std::string_view step) {
         if (step == "sleep" && w.clock == milliseconds(0)) w.menu_click();
       },
       kLaterClick},
      {"clicked while the check ran",
       [](World& w, std::string_view step) {
         if (step == "check") w.menu_click();
       },
       kLaterClick},
      // The click's file came after the deletion, the click itself before the wait began.
      {"clicked as the last trigger file was deleted",
       [](World& w, std::string_view step) {
         if (step == "remove" && w.lines.back().starts_with("Update available")) w.menu_click();
       },
       kLaterClick},
      // Its file before the deletion, its click after the wait began: the file that says so is
      // gone, and the click is not taken for the go-ahead.
      {"its file written while the check ran, counted after the wait began",
       [](World& w, std::string_view step) {
         if (step == "check") w.files.insert(kTrigger);
         if (step == "log" && w.lines.back() == kWaitingMessage) {
           w.go_ahead->click();
           w.requested = true;
         }
       },
       kLaterClick},
      {"a trigger file with no click",
       [](World& w, std::string_view step) {
         if (step == "check") w.files.insert(kTrigger);
       },
       kLaterClick},
      {"clicked right after the waiting line",
       [](World& w, std::string_view step) {
         if (step == "log" && w.lines.back() == kWaitingMessage) w.menu_click();
       },
       milliseconds(2000)},
      {"the notice of the waiting version clicked",
       [](World& w, std::string_view step) {
         if (step == "sleep" && w.clock == milliseconds(6000)) {
           w.notice_click(w.notice_of("1.5.0"));
         }
       },
       milliseconds(6000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.feed = {release("1.5.0")};
    world.at = [&c, kLaterClick](World& w, std::string_view step) {
      c.at(w, step);
      if (step == "sleep" && w.clock == kLaterClick) w.menu_click();
    };
    world.run(hours(1));
    ASSERT_EQ(world.installed, "1.5.0");
    EXPECT_EQ(world.installed_at, c.installed_at);
    EXPECT_EQ(world.checks, 1u);
    EXPECT_THAT(world.lines,
                ElementsAre("Checking for updates (v1.4.0)...",
                            "Update available: v1.4.0 \u2192 v1.5.0", std::string(kWaitingMessage),
                            std::string(kTriggeredMessage), std::string(kInstalledMessage)));
  }
}

// 1.5.0 was found and shown; over an hour later its notice is clicked, the check made first
// finds 1.6.0, which waits and is shown. The old notice, clicked again from the desktop's
// history, installs nothing: 1.6.0's notice comes again. 1.6.0's own notice installs it.
TEST(GoAhead, AStaleNoticeShowsTheWaitingVersionInsteadOfInstalling) {
  World world;
  world.feed = {release("1.5.0"), release("1.6.0")};
  const milliseconds stale_click = hours(2) + seconds(10);
  const milliseconds fresh_click = hours(2) + seconds(20);
  world.at = [&](World& w, std::string_view step) {
    if (step != "sleep") return;
    if (w.clock == hours(2)) w.notice_click(w.notice_of("1.5.0"));
    if (w.clock == stale_click) {
      EXPECT_FALSE(w.installed.has_value());
      w.notice_click(w.notice_of("1.5.0"));
    }
    if (w.clock == stale_click + seconds(4)) {
      // Installed nothing meanwhile, and said which version waits.
      EXPECT_FALSE(w.installed.has_value());
      ASSERT_EQ(w.shown.size(), 3u);
      EXPECT_EQ(w.shown[2].version, "1.6.0");
      EXPECT_EQ(w.shown[2].title, kAvailableTitle);
      EXPECT_TRUE(w.shown[2].click_installs);
    }
    if (w.clock == fresh_click) w.notice_click(w.notice_of("1.6.0"));
  };
  world.run(hours(3));
  EXPECT_EQ(world.installed, "1.6.0");
  EXPECT_EQ(world.installed_at, fresh_click);
  std::vector<std::string> shown;
  for (const UpdateNotice& notice : world.shown) shown.push_back(notice.version);
  EXPECT_THAT(shown, ElementsAre("1.5.0", "1.6.0", "1.6.0"));
  EXPECT_THAT(
      world.lines,
      ElementsAre("Checking for updates (v1.4.0)...", "Update available: v1.4.0 \u2192 v1.5.0",
                  std::string(kWaitingMessage),
                  "v1.5.0 was found over an hour ago, checking again before installing it...",
                  "Update available: v1.4.0 \u2192 v1.6.0", std::string(kWaitingMessage),
                  "The notice of v1.5.0 was clicked while v1.6.0 waits: nothing installed, "
                  "its notice shown again",
                  std::string(kTriggeredMessage), std::string(kInstalledMessage)));
}

// The answers by themselves: each click answers once, a go-ahead outweighs other notices, and
// nothing counts while no update waits.
TEST(GoAhead, EachClickAnswersOnceForTheWaitItCameIn) {
  GoAhead go_ahead;
  go_ahead.click();
  go_ahead.click("1.5.0");
  go_ahead.begin_wait("1.5.0");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kNone);

  go_ahead.click("1.4.9");
  go_ahead.click("1.5.0");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kApproved);
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kNone);

  go_ahead.click("1.4.9");
  const GoAhead::Answer other = go_ahead.take();
  EXPECT_EQ(other.kind, GoAhead::Answer::kOther);
  EXPECT_EQ(other.clicked_version, "1.4.9");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kNone);

  // A new wait forgets the clicks of the one before.
  go_ahead.click();
  go_ahead.begin_wait("1.6.0");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kNone);
  go_ahead.click("1.5.0");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kOther);

  go_ahead.end_wait();
  go_ahead.click();
  go_ahead.click("1.6.0");
  EXPECT_EQ(go_ahead.take().kind, GoAhead::Answer::kNone);
}

}  // namespace
}  // namespace zivuzi::update
