#include "update/update_cycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zivuzi::update {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 1970-01-02 01:02:03 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(86400 + 3723));
const std::filesystem::path kDataDir = "/data/com.kestrova.zivuzi";

// A world the cycle runs in: files, clock, sleeps and the updater, all recorded in one order.
struct World {
  std::set<std::filesystem::path> files;
  bool trigger_undeletable = false;
  std::vector<std::string> steps;        // everything the cycle did, in order
  std::vector<std::string> lines;        // the log lines it appended
  std::vector<milliseconds> sleeps;      // every wait
  std::function<void(World&)> on_sleep;  // runs after each wait is recorded
  int stop_after_sleeps = -1;            // the sleep that reports "stop"
  Result<std::function<CheckResult()>> updater = fail("unset");
  std::function<void(World&)> during_check;
  Result<void> install_result{};
  std::optional<UpdateDescription> installed;
  bool restarted = false;

  UpdateCycleDeps deps(std::filesystem::path data_dir = kDataDir, std::string version = "1.4.0") {
    UpdateCycleDeps d;
    d.data_dir = std::move(data_dir);
    d.current_version = std::move(version);
    d.obtain_updater = [this]() -> Result<std::function<CheckResult()>> {
      steps.push_back("obtain updater");
      if (!updater) return std::unexpected(updater.error());
      return [this]() {
        steps.push_back("check");
        if (during_check) during_check(*this);
        return (*updater)();
      };
    };
    d.install = [this](const UpdateDescription& update) {
      steps.push_back("install " + update.version);
      installed = update;
      return install_result;
    };
    d.restart = [this] {
      steps.push_back("restart");
      restarted = true;
    };
    d.now = [] { return kNow; };
    d.sleep = [this](milliseconds duration) {
      sleeps.push_back(duration);
      steps.push_back("sleep " + std::to_string(duration.count()));
      if (on_sleep) on_sleep(*this);
      return stop_after_sleeps < 0 || static_cast<int>(sleeps.size()) < stop_after_sleeps;
    };
    d.files.exists = [this](const std::filesystem::path& path) {
      steps.push_back("exists " + path.string());
      return files.contains(path);
    };
    d.files.remove = [this](const std::filesystem::path& path) {
      steps.push_back("remove " + path.string());
      if (!trigger_undeletable) files.erase(path);
    };
    d.files.append = [this](const std::filesystem::path& path, std::string_view line) {
      steps.push_back("append " + path.string());
      lines.emplace_back(line);
    };
    return d;
  }
};

std::function<CheckResult()> answers(CheckResult result) {
  return [result] { return result; };
}

UpdateDescription release(std::string version) {
  UpdateDescription update;
  update.version = std::move(version);
  update.current_version = "1.4.0";
  update.download_url = "https://updates.test/zivuzi-" + update.version + ".exe";
  return update;
}

std::string line(std::string_view message) {
  return "01:02:03 [zivuzi-updater] " + std::string(message) + "\n";
}

const std::filesystem::path kTrigger = kDataDir / ".update-apply";
const std::string kLog = (kDataDir / "zivuzi.log").string();

TEST(UpdateCycle, EndsWithTheOutcomeOfTheCheck) {
  struct Case {
    std::string name;
    Result<std::function<CheckResult()>> updater;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"up to date",
       answers(std::optional<UpdateDescription>()),
       {"Checking for updates (v1.4.0)...", "Up to date"}},
      {"check failed",
       answers(fail("Could not fetch a valid release JSON from the remote")),
       {"Checking for updates (v1.4.0)...",
        "Update check failed: Could not fetch a valid release JSON from the remote"}},
      {"no updater",
       fail("Updater does not have any endpoints set."),
       {"Checking for updates (v1.4.0)...",
        "Updater not available: Updater does not have any endpoints set."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.files.insert(kTrigger);  // a go-ahead left from an earlier run
    world.updater = c.updater;
    run_update_cycle(world.deps());
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) expected.push_back(line(message));
    EXPECT_THAT(world.lines, ElementsAreArray(expected));
    EXPECT_THAT(world.sleeps, ElementsAre(milliseconds(5000)));
    EXPECT_FALSE(world.files.contains(kTrigger));
    EXPECT_FALSE(world.installed.has_value());
  }
}

TEST(UpdateCycle, WaitsDeletesTheOldTriggerAndObtainsTheUpdaterInThatOrder) {
  World world;
  world.updater = answers(std::optional<UpdateDescription>());
  run_update_cycle(world.deps());
  EXPECT_THAT(world.steps,
              ElementsAre("sleep 5000", "append " + kLog, "remove " + kTrigger.string(),
                          "obtain updater", "check", "append " + kLog));
}

TEST(UpdateCycle, InstallsAfterTheGoAheadWithEveryMessageInOrder) {
  World world;
  world.updater = answers(release("1.5.0"));
  world.install_result = fail("`Download request failed with status: 404 Not Found`");
  // The user approves during the third wait.
  world.on_sleep = [](World& w) {
    if (w.sleeps.size() == 4) w.files.insert(kTrigger);
  };
  run_update_cycle(world.deps());
  EXPECT_THAT(world.lines,
              ElementsAre(line("Checking for updates (v1.4.0)..."),
                          line("Update available: v1.4.0 \u2192 v1.5.0"),
                          line("Waiting for user to trigger update..."),
                          line("User triggered update, downloading and installing..."),
                          line("Failed to install update: `Download request failed with status: "
                               "404 Not Found`")));
  EXPECT_THAT(world.sleeps, ElementsAre(milliseconds(5000), milliseconds(2000), milliseconds(2000),
                                        milliseconds(2000)));
  ASSERT_TRUE(world.installed.has_value());
  EXPECT_EQ(world.installed->download_url, "https://updates.test/zivuzi-1.5.0.exe");
  EXPECT_FALSE(world.files.contains(kTrigger));
  EXPECT_FALSE(world.restarted);
  // The trigger is deleted before the download starts.
  const auto removed =
      std::find(world.steps.rbegin(), world.steps.rend(), "remove " + kTrigger.string());
  const auto install = std::find(world.steps.rbegin(), world.steps.rend(), "install 1.5.0");
  EXPECT_TRUE(removed > install);
}

TEST(UpdateCycle, WhereThePackageManagerUpdatesAFoundUpdateIsOnlyReported) {
  World world;
  world.updater = answers(release("1.5.0"));
  // Even a go-ahead given at once downloads and starts nothing.
  world.during_check = [](World& w) { w.files.insert(kTrigger); };
  world.stop_after_sleeps = 10;
  auto deps = world.deps();
  deps.updated_by_package_manager = true;
  run_update_cycle(deps);
  EXPECT_THAT(world.lines,
              ElementsAre(line("Checking for updates (v1.4.0)..."),
                          line("Update available: v1.4.0 \u2192 v1.5.0"),
                          line("The system's package manager installs v1.5.0 (apt upgrade or the "
                               "software centre); Zivuzi downloads nothing")));
  EXPECT_THAT(world.sleeps, ElementsAre(milliseconds(5000)));
  EXPECT_FALSE(world.installed.has_value());
  EXPECT_FALSE(world.restarted);
}

TEST(UpdateCycle, AGoAheadBeforeTheCheckIsDiscardedOneDuringTheCheckIsFoundByTheFirstPoll) {
  struct Case {
    std::string name;
    bool write_during_delay;
    bool write_during_check;
    std::size_t polls_before_install;  // -> sleeps after the delay
  };
  const std::vector<Case> cases = {
      {"written within the delay", true, false, 3},
      {"written while checking", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.updater = answers(release("1.5.0"));
    world.on_sleep = [&c](World& w) {
      if (c.write_during_delay && w.sleeps.size() == 1) w.files.insert(kTrigger);
      // Only a click after the check: the third poll finds it.
      if (c.write_during_delay && w.sleeps.size() == 4) w.files.insert(kTrigger);
    };
    if (c.write_during_check) world.during_check = [](World& w) { w.files.insert(kTrigger); };
    world.stop_after_sleeps = 10;
    run_update_cycle(world.deps());
    ASSERT_TRUE(world.installed.has_value());
    EXPECT_EQ(world.sleeps.size(), 1 + c.polls_before_install);
  }
}

TEST(UpdateCycle, AnUndeletableTriggerStillInstallsAndRestarts) {
  World world;
  world.trigger_undeletable = true;
  world.updater = answers(release("2.0.0-rc.1"));
  world.during_check = [](World& w) { w.files.insert(kTrigger); };
  run_update_cycle(world.deps());
  ASSERT_TRUE(world.installed.has_value());
  EXPECT_EQ(world.lines.back(), line("Update installed, restarting..."));
  EXPECT_TRUE(world.restarted);
  EXPECT_EQ(world.steps.back(), "restart");
}

TEST(UpdateCycle, PollsWithoutLimitUntilTheProgramEnds) {
  World world;
  world.updater = answers(release("1.5.0"));
  world.stop_after_sleeps = 500;
  run_update_cycle(world.deps());
  EXPECT_EQ(world.sleeps.size(), 500u);
  EXPECT_EQ(world.lines.back(), line("Waiting for user to trigger update..."));
  EXPECT_FALSE(world.installed.has_value());
}

TEST(UpdateCycle, StoppedDuringTheDelayWritesNothing) {
  World world;
  world.updater = answers(release("1.5.0"));
  world.stop_after_sleeps = 1;
  run_update_cycle(world.deps());
  EXPECT_TRUE(world.lines.empty());
  EXPECT_THAT(world.steps, ElementsAre("sleep 5000"));
}

TEST(UpdateCycle, WithoutAVersionOrADataDirectory) {
  World world;
  world.updater = answers(release("1.5.0"));
  world.during_check = [](World& w) { w.files.insert(".update-apply"); };
  world.install_result = fail("invalid updater binary format");
  run_update_cycle(world.deps("", ""));
  EXPECT_EQ(world.lines.front(), line("Checking for updates (v)..."));
  EXPECT_EQ(world.lines[1], line("Update available: v \u2192 v1.5.0"));
  EXPECT_THAT(world.steps, ::testing::Contains("append zivuzi.log"));
  EXPECT_THAT(world.steps, ::testing::Contains("exists .update-apply"));
  EXPECT_TRUE(world.installed.has_value());
}

TEST(UpdateLogLine, TimeTagAndMessageUnchanged) {
  EXPECT_EQ(update_log_line(kNow, "  spaced  {} "), "01:02:03 [zivuzi-updater]   spaced  {} \n");
  EXPECT_EQ(update_log_line(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), "x"),
            "00:00:00 [zivuzi-updater] x\n");
}

}  // namespace
}  // namespace zivuzi::update
