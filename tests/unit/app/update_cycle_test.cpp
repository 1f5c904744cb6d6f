#include "update/update_cycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
  // The since-boot clock; each wait advances it. The first check comes at 0, after the start
  // delay.
  milliseconds clock{-5000};
  bool check_requested = false;           // Check for Updates, not yet taken by the cycle
  std::vector<milliseconds> check_times;  // the since-boot time of every check
  std::vector<CycleReport> reports;
  std::function<bool(World&)> stop_when;  // asked after each wait: end the run here

  std::shared_ptr<GoAhead> go_ahead = std::make_shared<GoAhead>();

  // What the menu handler does on Check for Updates.
  void click(const std::filesystem::path& trigger) {
    files.insert(trigger);
    go_ahead->click();
    check_requested = true;
  }

  UpdateCycleDeps deps(std::filesystem::path data_dir = kDataDir, std::string version = "1.4.0") {
    UpdateCycleDeps d;
    d.data_dir = std::move(data_dir);
    d.current_version = std::move(version);
    d.obtain_updater = [this]() -> Result<std::function<CheckResult()>> {
      steps.push_back("obtain updater");
      if (!updater) return std::unexpected(updater.error());
      return [this]() {
        steps.push_back("check");
        check_times.push_back(clock);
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
    d.since_boot = [this] { return clock; };
    d.sleep = [this](milliseconds duration) {
      sleeps.push_back(duration);
      steps.push_back("sleep " + std::to_string(duration.count()));
      clock += duration;
      if (on_sleep) on_sleep(*this);
      if (stop_when && stop_when(*this)) return false;
      return stop_after_sleeps < 0 || static_cast<int>(sleeps.size()) < stop_after_sleeps;
    };
    d.take_check_request = [this] { return std::exchange(check_requested, false); };
    d.go_ahead = go_ahead;
    d.on_outcome = [this](const CycleReport& report) { reports.push_back(report); };
    d.files.exists = [this](const std::filesystem::path& path) {
      steps.push_back("exists " + path.string());
      return files.contains(path);
    };
    d.files.remove = [this](const std::filesystem::path& path) {
      steps.push_back("remove " + path.string());
      if (!trigger_undeletable) files.erase(path);
    };
    d.files.append = [this](const std::filesystem::path& path,
                            std::chrono::system_clock::time_point, std::string_view line) {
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

TEST(UpdateCycle, TheFirstCheckLogsItsOutcomeThenWaitsForTheNext) {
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
    world.stop_after_sleeps = 2;
    run_update_cycle(world.deps());
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) expected.push_back(line(message));
    EXPECT_THAT(world.lines, ElementsAreArray(expected));
    EXPECT_THAT(world.sleeps, ElementsAre(milliseconds(5000), milliseconds(60000)));
    ASSERT_EQ(world.reports.size(), 1u);
    EXPECT_EQ(world.reports[0].reason, CheckReason::kStart);
    EXPECT_FALSE(world.files.contains(kTrigger));
    EXPECT_FALSE(world.installed.has_value());
  }
}

TEST(UpdateCycle, WaitsDeletesTheOldTriggerAndObtainsTheUpdaterInThatOrder) {
  World world;
  world.updater = answers(std::optional<UpdateDescription>());
  world.stop_after_sleeps = 2;
  run_update_cycle(world.deps());
  EXPECT_THAT(world.steps,
              ElementsAre("sleep 5000", "append " + kLog, "remove " + kTrigger.string(),
                          "obtain updater", "check", "append " + kLog, "sleep 60000"));
}

TEST(UpdateCycle, InstallsAfterTheGoAheadWithEveryMessageInOrder) {
  World world;
  world.updater = answers(release("1.5.0"));
  world.install_result = fail("`Download request failed with status: 404 Not Found`");
  // The user approves during the third poll.
  world.on_sleep = [](World& w) {
    if (w.sleeps.size() == 4) w.click(kTrigger);
  };
  world.stop_after_sleeps = 5;
  run_update_cycle(world.deps());
  EXPECT_THAT(world.lines,
              ElementsAre(line("Checking for updates (v1.4.0)..."),
                          line("Update available: v1.4.0 \u2192 v1.5.0"),
                          line("Waiting for user to trigger update..."),
                          line("User triggered update, downloading and installing..."),
                          line("Failed to install update: `Download request failed with status: "
                               "404 Not Found`")));
  // After the failure it waits for the next check.
  EXPECT_THAT(world.sleeps, ElementsAre(milliseconds(5000), milliseconds(2000), milliseconds(2000),
                                        milliseconds(2000), milliseconds(60000)));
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
  // No polling for a go-ahead: the cycle waits for its next check as after "up to date".
  EXPECT_EQ(std::count(world.sleeps.begin(), world.sleeps.end(), milliseconds(2000)), 0);
  ASSERT_EQ(world.reports.size(), 1u);
  EXPECT_EQ(world.reports[0].outcome, CycleOutcome::kUpdateByPackageManager);
  EXPECT_EQ(world.reports[0].detail, "1.5.0");
  EXPECT_FALSE(world.installed.has_value());
  EXPECT_FALSE(world.restarted);
}

// The go-ahead for a found update is a click made after "Waiting for user to trigger update..."
// was written: its trigger file and its request. Whatever came before only asked for a check.
TEST(UpdateCycle, AClickBeforeTheUpdateWaitsOnlyAskedAndTheNextClickIsTheGoAhead) {
  struct Case {
    std::string name;
    bool trigger_undeletable = false;
    std::function<void(World&)> during_check;
    std::function<void(World&)> early;  // runs after each wait
  };
  const std::vector<Case> cases = {
      {"clicked within the delay",
       false,
       {},
       [](World& w) {
         if (w.sleeps.size() == 1) w.click(kTrigger);
       }},
      // The road that installed an update the user had not seen: the click's file, written
      // after the check deleted the last one, was taken as the go-ahead at the first poll.
      {"clicked while the check ran", false, [](World& w) { w.click(kTrigger); }, {}},
      {"clicked while the check ran, the file cannot be deleted",
       true,
       [](World& w) { w.click(kTrigger); },
       {}},
      // A click that straddles the start of the wait: its file came before, its request after.
      {"its file written during the check, its request taken at the first poll", false,
       [](World& w) { w.files.insert(kTrigger); },
       [](World& w) {
         if (w.sleeps.size() == 2) w.check_requested = true;
       }},
      {"a file without a click", false, [](World& w) { w.files.insert(kTrigger); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.trigger_undeletable = c.trigger_undeletable;
    world.updater = answers(release("1.5.0"));
    world.during_check = c.during_check;
    world.on_sleep = [&c](World& w) {
      if (c.early) c.early(w);
      // The go-ahead: a click during the fifth poll, after the waiting line.
      if (w.sleeps.size() == 6) w.click(kTrigger);
    };
    world.stop_after_sleeps = 50;
    run_update_cycle(world.deps());
    ASSERT_TRUE(world.installed.has_value());
    // Installed at the poll of the go-ahead, not before: the delay and six polls.
    EXPECT_EQ(world.sleeps.size(), 6u);
    EXPECT_THAT(world.check_times, ElementsAre(milliseconds(0)));
    EXPECT_THAT(world.lines,
                ElementsAre(line("Checking for updates (v1.4.0)..."),
                            line("Update available: v1.4.0 \u2192 v1.5.0"),
                            line("Waiting for user to trigger update..."),
                            line("User triggered update, downloading and installing..."),
                            line("Update installed, restarting...")));
    EXPECT_TRUE(world.restarted);
    EXPECT_EQ(world.steps.back(), "restart");
    ASSERT_EQ(world.reports.size(), 1u);
    EXPECT_EQ(world.reports[0].outcome, CycleOutcome::kUpdateAvailable);
  }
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
  world.on_sleep = [](World& w) {
    if (w.sleeps.size() == 2) w.click(".update-apply");
  };
  world.install_result = fail("invalid updater binary format");
  world.stop_after_sleeps = 10;
  run_update_cycle(world.deps("", ""));
  EXPECT_EQ(world.lines.front(), line("Checking for updates (v)..."));
  EXPECT_EQ(world.lines[1], line("Update available: v \u2192 v1.5.0"));
  EXPECT_THAT(world.steps, ::testing::Contains("append zivuzi.log"));
  EXPECT_THAT(world.steps, ::testing::Contains("exists .update-apply"));
  EXPECT_TRUE(world.installed.has_value());
}

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const milliseconds kFirst{0};  // the first check, after the start delay

// An updater whose checks answer from `answers` in turn, the last one for ever after.
Result<std::function<CheckResult()>> answering(std::vector<CheckResult> answers) {
  auto next = std::make_shared<std::size_t>(0);
  return [answers, next] {
    const std::size_t at = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[at];
  };
}

const CheckResult kUpToDate = std::optional<UpdateDescription>();
const CheckResult kFailed = fail("Could not fetch a valid release JSON from the remote");

TEST(UpdateCycle, ChecksAgainAfterADayOrAfterAnHourWhenTheCheckFailed) {
  struct Case {
    std::string name;
    Result<std::function<CheckResult()>> updater;
    milliseconds run_for;
    std::vector<milliseconds> checks;
  };
  const std::vector<Case> cases = {
      {"up to date: every 24 hours, not before",
       answering({kUpToDate}),
       hours(72),
       {kFirst, kFirst + hours(24), kFirst + hours(48)}},
      {"failing: every hour, never more often",
       answering({kFailed}),
       hours(3) + minutes(30),
       {kFirst, kFirst + hours(1), kFirst + hours(2), kFirst + hours(3)}},
      {"failed once, then up to date",
       answering({kFailed, kUpToDate}),
       hours(49),
       {kFirst, kFirst + hours(1), kFirst + hours(25)}},
      {"up to date, then failing",
       answering({kUpToDate, kFailed}),
       hours(26) + minutes(30),
       {kFirst, kFirst + hours(24), kFirst + hours(25), kFirst + hours(26)}},
      // Its settings are compiled in: only the user's request tries again.
      {"no updater: never on its own", fail("no endpoints"), hours(72), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.updater = c.updater;
    world.stop_when = [&c](World& w) { return w.clock >= c.run_for; };
    run_update_cycle(world.deps());
    EXPECT_THAT(world.check_times, ElementsAreArray(c.checks));
    // No wait is longer than the idle wake-up, so a resume is noticed.
    for (milliseconds wait : world.sleeps) EXPECT_LE(wait, milliseconds(60000));
  }
  // Each check has its lines.
  World world;
  world.updater = answering({kUpToDate});
  world.stop_when = [](World& w) { return w.clock >= hours(25); };
  run_update_cycle(world.deps());
  EXPECT_THAT(world.lines,
              ElementsAre(line("Checking for updates (v1.4.0)..."), line("Up to date"),
                          line("Checking for updates (v1.4.0)..."), line("Up to date")));
  ASSERT_EQ(world.reports.size(), 2u);
  EXPECT_EQ(world.reports[0].reason, CheckReason::kStart);
  EXPECT_EQ(world.reports[1].reason, CheckReason::kPeriodic);
}

TEST(UpdateCycle, TimeTheMachineSleptCountsTowardsTheNextCheck) {
  struct Case {
    std::string name;
    CheckResult answer;
    milliseconds suspend_at;
    milliseconds suspended;
    milliseconds next_check;
  };
  // The machine sleeps during a wait, which returns on waking (in the program: a minute after
  // it at most, as a wait stops counting during a suspend).
  const std::vector<Case> cases = {
      {"30 hours asleep: checks on waking", kUpToDate, hours(2), hours(30), hours(32)},
      {"asleep past the retry", kFailed, minutes(10), hours(2), hours(2) + minutes(10)},
      {"15 hours asleep: the day is not over", kUpToDate, hours(2), hours(15), hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.updater = answering({c.answer});
    bool slept = false;
    world.on_sleep = [&](World& w) {
      if (!slept && w.clock >= c.suspend_at) {
        slept = true;
        w.clock += c.suspended;
      }
    };
    world.stop_when = [](World& w) { return w.check_times.size() == 2; };
    run_update_cycle(world.deps());
    ASSERT_EQ(world.check_times.size(), 2u);
    EXPECT_EQ(world.check_times[1], c.next_check);
  }
}

TEST(UpdateCycle, NoCheckRunsWhileAnUpdateWaits) {
  World world;
  world.updater = answering({release("1.5.0")});
  world.on_sleep = [](World& w) {
    // A request without the trigger file (its writing failed) neither checks nor installs.
    if (w.clock == hours(24) + minutes(2)) w.check_requested = true;
  };
  world.stop_when = [](World& w) { return w.clock >= hours(25); };
  run_update_cycle(world.deps());
  EXPECT_THAT(world.check_times, ElementsAre(kFirst));
  EXPECT_EQ(world.lines.back(), line("Waiting for user to trigger update..."));
  EXPECT_FALSE(world.installed.has_value());
  for (milliseconds wait : std::vector(world.sleeps.begin() + 1, world.sleeps.end())) {
    EXPECT_EQ(wait, milliseconds(2000));
  }
}

// The road of Check for Updates: up to date at start; later a click checks at once, the click
// is not the approval; a second click installs.
TEST(UpdateCycle, CheckForUpdatesChecksAtOnceAndASecondClickInstalls) {
  World world;
  world.updater = answering({kUpToDate, release("1.5.0")});
  world.on_sleep = [](World& w) {
    if (w.clock == hours(3)) w.click(kTrigger);
    if (w.clock == hours(3) + seconds(20)) w.click(kTrigger);
  };
  world.stop_after_sleeps = 100000;
  run_update_cycle(world.deps());
  EXPECT_THAT(world.check_times, ElementsAre(kFirst, hours(3)));
  EXPECT_THAT(world.lines, ElementsAre(line("Checking for updates (v1.4.0)..."), line("Up to date"),
                                       line("Checking for updates (v1.4.0)..."),
                                       line("Update available: v1.4.0 \u2192 v1.5.0"),
                                       line("Waiting for user to trigger update..."),
                                       line("User triggered update, downloading and installing..."),
                                       line("Update installed, restarting...")));
  EXPECT_TRUE(world.restarted);
  // Installed only after the second click.
  EXPECT_EQ(world.clock, hours(3) + seconds(20));
  ASSERT_EQ(world.reports.size(), 2u);
  EXPECT_EQ(world.reports[1].outcome, CycleOutcome::kUpdateAvailable);
  EXPECT_EQ(world.reports[1].reason, CheckReason::kOnDemand);
  EXPECT_EQ(world.reports[1].detail, "1.5.0");
}

TEST(UpdateCycle, ChecksOnDemand) {
  struct Case {
    std::string name;
    Result<std::function<CheckResult()>> updater;
    std::function<void(World&)> on_sleep;
    std::function<void(World&)> during_check;
    milliseconds run_for;
    std::vector<milliseconds> checks;
    std::vector<CheckReason> reasons;
  };
  const auto click_at = [](milliseconds at) {
    return [at](World& w) {
      if (w.clock == at) w.click(kTrigger);
    };
  };
  bool clicked_while_checking = false;
  const std::vector<Case> cases = {
      {"during the start delay: the first check is the answer",
       answering({kUpToDate}),
       click_at(kFirst),
       {},
       hours(1),
       {kFirst},
       {CheckReason::kOnDemand}},
      {"while a check runs: it starts nothing new",
       answering({kUpToDate}),
       {},
       [&](World& w) {
         if (!std::exchange(clicked_while_checking, true)) w.click(kTrigger);
       },
       hours(47),
       {kFirst, hours(24)},
       {CheckReason::kOnDemand, CheckReason::kPeriodic}},
      {"after a failure: the retry is an hour after the click's check",
       answering({kFailed}),
       click_at(minutes(30)),
       {},
       hours(2),
       {kFirst, minutes(30), minutes(90)},
       {CheckReason::kStart, CheckReason::kOnDemand, CheckReason::kPeriodic}},
      {"without an updater: each click checks again",
       fail("no endpoints"),
       [](World& w) {
         if (w.clock == hours(5) || w.clock == hours(6)) w.click(kTrigger);
       },
       {},
       hours(47),
       {},
       {CheckReason::kStart, CheckReason::kOnDemand, CheckReason::kOnDemand}},
      {"an on-demand check starts the day anew",
       answering({kUpToDate}),
       click_at(hours(20)),
       {},
       hours(47),
       {kFirst, hours(20), hours(44)},
       {CheckReason::kStart, CheckReason::kOnDemand, CheckReason::kPeriodic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.updater = c.updater;
    world.on_sleep = c.on_sleep;
    world.during_check = c.during_check;
    world.stop_when = [&c](World& w) { return w.clock >= c.run_for; };
    run_update_cycle(world.deps());
    if (!c.checks.empty()) {
      EXPECT_THAT(world.check_times, ElementsAreArray(c.checks));
    }
    std::vector<CheckReason> reasons;
    for (const CycleReport& report : world.reports) reasons.push_back(report.reason);
    EXPECT_THAT(reasons, ElementsAreArray(c.reasons));
    // Every check deleted the click's trigger file before asking.
    EXPECT_FALSE(world.files.contains(kTrigger));
  }
}

TEST(UpdateCycle, AFailedInstallationIsOfferedAgainAtTheRetry) {
  World world;
  world.updater = answering({release("1.5.0")});
  world.install_result = fail("`Download request failed with status: 404 Not Found`");
  world.on_sleep = [](World& w) {
    if (w.clock == minutes(1)) w.click(kTrigger);
  };
  world.stop_when = [](World& w) { return w.check_times.size() == 2 && w.clock >= hours(2); };
  run_update_cycle(world.deps());
  ASSERT_EQ(world.check_times.size(), 2u);
  EXPECT_EQ(world.check_times[1], minutes(1) + hours(1));
  EXPECT_EQ(world.lines.back(), line("Waiting for user to trigger update..."));
  std::vector<CycleOutcome> outcomes;
  for (const CycleReport& report : world.reports) outcomes.push_back(report.outcome);
  EXPECT_THAT(outcomes, ElementsAre(CycleOutcome::kUpdateAvailable, CycleOutcome::kInstallFailed,
                                    CycleOutcome::kUpdateAvailable));
  EXPECT_EQ(world.reports[1].detail, "`Download request failed with status: 404 Not Found`");
}

// "<outcome> <reason>: <detail>", for the outcomes a go-ahead can lead to.
std::string describe(const CycleReport& report) {
  std::string text = report.outcome == CycleOutcome::kUpdateAvailable ? "available"
                     : report.outcome == CycleOutcome::kWithdrawn     ? "withdrawn"
                     : report.outcome == CycleOutcome::kUpToDate      ? "up to date"
                     : report.outcome == CycleOutcome::kCheckFailed   ? "check failed"
                                                                      : "other";
  text += report.reason == CheckReason::kStart      ? " at start"
          : report.reason == CheckReason::kOnDemand ? " on demand"
                                                    : " periodic";
  return text + ": " + report.detail;
}

// The same version as before, with the description the feed gives now.
UpdateDescription republished(std::string version) {
  UpdateDescription update = release(std::move(version));
  update.download_url += "?republished";
  return update;
}

// The machine's service: it checks on its own, through the rollout, and only tells what it
// found; a go-ahead (even with its file) installs nothing, and the found update is checked again
// a day later, so a withdrawn or newer release reaches the windows.
TEST(UpdateCycle, ACycleThatOnlyChecksHoldsWhatItFoundAndChecksAgainDaily) {
  World world;
  UpdateDescription staged = release("1.6.0");
  staged.rollout_percent = 10;
  world.updater = answering({release("1.5.0"), kUpToDate, staged});
  world.on_sleep = [](World& w) {
    if (w.clock == hours(2)) w.click(kTrigger);
  };
  world.stop_when = [](World& w) { return w.clock >= hours(49) + hours(1); };
  auto deps = world.deps();
  deps.installs_updates = false;
  deps.rollout_place = [](std::string_view) { return 50.0; };
  run_update_cycle(deps);
  // The click asked for a check, answered by one at once; nothing waited for it.
  EXPECT_THAT(world.check_times, ElementsAre(kFirst, hours(2), hours(26)));
  EXPECT_THAT(
      world.lines,
      ElementsAre(line("Checking for updates (v1.4.0)..."),
                  line("Update available: v1.4.0 \u2192 v1.5.0"),
                  line("v1.5.0 waits for a signed-in user's Check for Updates; the service "
                       "installs nothing"),
                  line("Checking for updates (v1.4.0)..."), line("Up to date"),
                  line("Checking for updates (v1.4.0)..."),
                  line("v1.6.0 is being rolled out to 10 % of installations; this one's turn "
                       "has not come")));
  EXPECT_EQ(std::count(world.sleeps.begin(), world.sleeps.end(), milliseconds(2000)), 0);
  std::vector<std::string> told;
  for (const CycleReport& r : world.reports) told.push_back(describe(r));
  EXPECT_THAT(told, ElementsAre("available at start: 1.5.0",
                                "up to date on demand: ", "up to date periodic: "));
  EXPECT_FALSE(world.installed.has_value());
  EXPECT_FALSE(world.restarted);
}

// A window onto such a service: its program checks only when the user asks (and then, on the
// road of Check for Updates, a found update waits for its go-ahead), never at its start or now
// and then.
TEST(UpdateCycle, ACycleThatChecksOnlyWhenAskedMakesNoCheckOfItsOwn) {
  World world;
  world.clock = milliseconds(0);
  world.updater = answering({kUpToDate, release("1.5.0")});
  world.on_sleep = [](World& w) {
    if (w.clock == hours(30)) w.click(kTrigger);
    if (w.clock == hours(60)) w.click(kTrigger);
    if (w.clock == hours(60) + seconds(10)) w.click(kTrigger);
  };
  world.stop_after_sleeps = 100000;
  auto deps = world.deps();
  deps.checks_on_its_own = false;
  run_update_cycle(deps);
  EXPECT_THAT(world.check_times, ElementsAre(hours(30), hours(60)));
  std::vector<std::string> told;
  for (const CycleReport& r : world.reports) told.push_back(describe(r));
  EXPECT_THAT(told, ElementsAre("up to date on demand: ", "available on demand: 1.5.0"));
  ASSERT_TRUE(world.installed.has_value());
  EXPECT_EQ(world.installed->version, "1.5.0");
  EXPECT_EQ(world.clock, hours(60) + seconds(10));
  // Stopped while idle before anyone asked: nothing at all.
  World idle;
  idle.updater = answering({kUpToDate});
  idle.stop_when = [](World& w) { return w.clock >= hours(72); };
  auto idle_deps = idle.deps();
  idle_deps.checks_on_its_own = false;
  run_update_cycle(idle_deps);
  EXPECT_TRUE(idle.check_times.empty());
  EXPECT_TRUE(idle.lines.empty());
}

// A go-ahead for an update found more than an hour earlier checks again before it installs
// anything: the feed may have withdrawn the release or offer another one by now.
TEST(UpdateCycle, TheGoAheadForAnUpdateFoundOverAnHourAgoChecksAgainFirst) {
  const std::string checking = line("Checking for updates (v1.4.0)...");
  const std::string found = line("Update available: v1.4.0 \u2192 v1.5.0");
  const std::string waiting = line("Waiting for user to trigger update...");
  const std::string rechecking =
      line("v1.5.0 was found over an hour ago, checking again before installing it...");
  const std::string triggered = line("User triggered update, downloading and installing...");
  const std::string installed = line("Update installed, restarting...");
  struct Case {
    std::string name;
    std::vector<CheckResult> feed;  // the answers of the feed, check by check
    std::vector<milliseconds> clicks;
    std::vector<milliseconds> checks;
    std::optional<std::string> installed_url;  // nothing: no installation
    std::vector<std::string> lines;
    std::vector<std::string> reports;  // as describe() gives them
  };
  const std::vector<Case> cases = {
      {"within the hour: installed at once",
       {release("1.5.0")},
       {minutes(59)},
       {kFirst},
       "https://updates.test/zivuzi-1.5.0.exe",
       {checking, found, waiting, triggered, installed},
       {"available at start: 1.5.0"}},
      {"still offered: installed as the feed gives it now",
       {release("1.5.0"), republished("1.5.0")},
       {hours(1) + seconds(2)},
       {kFirst, hours(1) + seconds(2)},
       "https://updates.test/zivuzi-1.5.0.exe?republished",
       {checking, found, waiting, rechecking, triggered, installed},
       {"available at start: 1.5.0"}},
      // The feed answers with the earlier latest.json again: nothing newer than 1.4.0. The
      // cycle goes back to its schedule: the next check a day later.
      {"withdrawn: not installed, the next check a day later",
       {release("1.5.0"), kUpToDate},
       {hours(2)},
       {kFirst, hours(2), hours(26)},
       std::nullopt,
       {checking, found, waiting, rechecking,
        line("v1.5.0 is no longer offered, not installing it"), line("Up to date"), checking,
        line("Up to date")},
       {"available at start: 1.5.0", "withdrawn on demand: 1.5.0", "up to date periodic: "}},
      // The click approved 1.5.0, which the user was shown; 1.6.0 waits for a click of its own.
      {"replaced by a newer release: that one waits for its own go-ahead",
       {release("1.5.0"), release("1.6.0")},
       {hours(2), hours(2) + minutes(10)},
       {kFirst, hours(2)},
       "https://updates.test/zivuzi-1.6.0.exe",
       {checking, found, waiting, rechecking, line("Update available: v1.4.0 \u2192 v1.6.0"),
        waiting, triggered, installed},
       {"available at start: 1.5.0", "available on demand: 1.6.0"}},
      // Unconfirmed, nothing is installed; the next go-ahead checks again.
      {"the check at the go-ahead fails: the update waits on",
       {release("1.5.0"), kFailed, release("1.5.0")},
       {hours(2), hours(3)},
       {kFirst, hours(2), hours(3)},
       "https://updates.test/zivuzi-1.5.0.exe",
       {checking, found, waiting, rechecking,
        line("Update check failed: Could not fetch a valid release JSON from the remote"), waiting,
        rechecking, triggered, installed},
       {"available at start: 1.5.0",
        "check failed on demand: Could not fetch a valid release JSON from the remote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.updater = answering(c.feed);
    world.on_sleep = [&c](World& w) {
      for (milliseconds at : c.clicks) {
        if (w.clock == at) w.click(kTrigger);
      }
    };
    world.stop_when = [](World& w) { return w.clock >= hours(27); };
    run_update_cycle(world.deps());
    EXPECT_THAT(world.check_times, ElementsAreArray(c.checks));
    EXPECT_THAT(world.lines, ElementsAreArray(c.lines));
    if (c.installed_url) {
      ASSERT_TRUE(world.installed.has_value());
      EXPECT_EQ(world.installed->download_url, *c.installed_url);
      // Installed at the last click, not before.
      EXPECT_EQ(world.clock, c.clicks.back());
    } else {
      EXPECT_FALSE(world.installed.has_value());
    }
    std::vector<std::string> reports;
    for (const CycleReport& report : world.reports) reports.push_back(describe(report));
    EXPECT_THAT(reports, ElementsAreArray(c.reports));
  }
}

TEST(CheckRequests, AWaitEndsEarlyOnlyWhileARequestIsPending) {
  CheckRequests requests;
  EXPECT_FALSE(requests.take());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(requests.sleep(milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(20));

  // Pending before the wait: it returns at once (a broken wait would hold the test for hours).
  requests.request();
  requests.request();
  EXPECT_TRUE(requests.sleep(hours(5)));
  EXPECT_TRUE(requests.sleep(hours(5)));  // still pending until taken
  EXPECT_TRUE(requests.take());
  EXPECT_FALSE(requests.take());

  // Made by another thread during the wait.
  std::jthread clicker([&requests] {
    std::this_thread::sleep_for(milliseconds(50));
    requests.request();
  });
  EXPECT_TRUE(requests.sleep(hours(5)));
  EXPECT_TRUE(requests.take());
}

TEST(UpdateLogLine, TimeTagAndMessageUnchanged) {
  EXPECT_EQ(update_log_line(kNow, "  spaced  {} "), "01:02:03 [zivuzi-updater]   spaced  {} \n");
  EXPECT_EQ(update_log_line(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), "x"),
            "00:00:00 [zivuzi-updater] x\n");
}

}  // namespace
}  // namespace zivuzi::update
