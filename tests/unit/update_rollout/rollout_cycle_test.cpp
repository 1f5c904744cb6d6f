// The update cycle with a staged rollout, spread check times and a feed that asks to wait: an
// injected since-boot clock that each wait advances, a scripted feed, and the log it writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "update/go_ahead.hpp"
#include "update/rollout.hpp"
#include "update/update_cycle.hpp"

namespace zivuzi::update {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

const std::filesystem::path kDataDir = "/data/com.kestrova.zivuzi";
const std::filesystem::path kTrigger = kDataDir / ".update-apply";

// One answer of the feed: a release (with its share), no update, or a failure that may come with
// a Retry-After.
struct FeedAnswer {
  std::optional<UpdateDescription> release;
  bool fails = false;
  std::optional<seconds> retry_after;
};

FeedAnswer rolled_out(int percent, std::string version = "1.5.0") {
  UpdateDescription d;
  d.version = std::move(version);
  d.current_version = "1.4.0";
  d.rollout_percent = percent;
  return {d, false, std::nullopt};
}
const FeedAnswer kNothing{std::nullopt, false, std::nullopt};
FeedAnswer busy(std::optional<seconds> retry_after) { return {std::nullopt, true, retry_after}; }

struct World {
  std::vector<FeedAnswer> feed;  // answered in turn; the last one again once they run out
  std::size_t asked = 0;
  double place = 50.0;        // this installation's place for every version
  seconds offset{0};          // its check offset
  milliseconds clock{-5000};  // since boot; the first check comes at 0
  std::vector<milliseconds> check_times;
  std::vector<std::string> messages;  // the log, without time and tag
  std::vector<CycleReport> reports;
  std::set<std::filesystem::path> files;
  bool requested = false;
  std::function<void(World&)> on_sleep;
  std::optional<seconds> pending_wait;  // what the last answer asked for
  std::vector<std::string> installed;
  int checks_wanted = 2;  // the run ends once this many checks were made, at a wait
                          // with no click pending
  std::shared_ptr<GoAhead> go_ahead = std::make_shared<GoAhead>();

  // What the menu handler does on Check for Updates.
  void click() {
    files.insert(kTrigger);
    go_ahead->click();
    requested = true;
  }

  UpdateCycleDeps deps() {
    UpdateCycleDeps d;
    d.data_dir = kDataDir;
    d.current_version = "1.4.0";
    d.rollout_place = [this](std::string_view) { return place; };
    d.check_offset = offset;
    d.feed_wait = [this] { return std::exchange(pending_wait, std::nullopt); };
    d.obtain_updater = [this]() -> Result<std::function<CheckResult()>> {
      return [this]() -> CheckResult {
        check_times.push_back(clock);
        const FeedAnswer& a = feed[std::min(asked++, feed.size() - 1)];
        pending_wait = a.retry_after;
        if (a.fails) return fail("Could not fetch a valid release JSON from the remote");
        return a.release;
      };
    };
    d.install = [this](const UpdateDescription& u) -> Result<void> {
      installed.push_back(u.version);
      return fail("stop here");
    };
    d.restart = [] {};
    d.now = [] { return std::chrono::system_clock::time_point(seconds(86400)); };
    d.since_boot = [this] { return clock; };
    d.sleep = [this](milliseconds duration) {
      clock += duration;
      if (on_sleep) on_sleep(*this);
      // The run ends at an installation, and in any case after ten days.
      if (!installed.empty() || clock > std::chrono::hours(240)) return false;
      return static_cast<int>(check_times.size()) < checks_wanted || requested;
    };
    d.take_check_request = [this] { return std::exchange(requested, false); };
    d.go_ahead = go_ahead;
    d.on_outcome = [this](const CycleReport& r) { reports.push_back(r); };
    d.files.exists = [this](const std::filesystem::path& p) { return files.contains(p); };
    d.files.remove = [this](const std::filesystem::path& p) { files.erase(p); };
    d.files.append = [this](const std::filesystem::path&, std::chrono::system_clock::time_point,
                            std::string_view line) {
      messages.emplace_back(line.substr(26, line.size() - 27));
    };
    return d;
  }
};

TEST(RolloutCycle, AnAutomaticCheckOffersTheReleaseOnlyWithinTheShare) {
  struct Case {
    double place;
    int percent;
    bool offered;
  };
  const std::vector<Case> cases = {{0.0, 0, false},   {5.0, 10, true},   {10.0, 10, false},
                                   {99.9, 100, true}, {42.0, 41, false}, {42.0, 43, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.place << " against " << c.percent);
    World world;
    world.place = c.place;
    world.feed = {rolled_out(c.percent)};
    world.checks_wanted = 1;
    run_update_cycle(world.deps());
    ASSERT_FALSE(world.reports.empty());
    if (c.offered) {
      EXPECT_EQ(world.messages[1], "Update available: v1.4.0 \u2192 v1.5.0");
      EXPECT_EQ(world.reports[0].outcome, CycleOutcome::kUpdateAvailable);
    } else {
      EXPECT_THAT(world.messages,
                  ElementsAre("Checking for updates (v1.4.0)...",
                              "v1.5.0 is being rolled out to " + std::to_string(c.percent) +
                                  " % of installations; this one's turn has not come"));
      // As after "Up to date": no news, and the next check after the usual day.
      EXPECT_EQ(world.reports[0].outcome, CycleOutcome::kUpToDate);
      EXPECT_EQ(world.reports[0].reason, CheckReason::kStart);
    }
  }
}

TEST(RolloutCycle, HeldBackTheNextCheckComesAfterADayAndTheOffsetAndFindsTheGrownShare) {
  World world;
  world.offset = seconds(1234);
  world.feed = {rolled_out(10), rolled_out(60)};
  world.place = 50.0;
  run_update_cycle(world.deps());
  ASSERT_EQ(world.check_times.size(), 2u);
  EXPECT_EQ(world.check_times[1] - world.check_times[0], std::chrono::hours(24) + seconds(1234));
  EXPECT_EQ(world.messages.back(), "Waiting for user to trigger update...");
}

TEST(RolloutCycle, CheckForUpdatesIsNeverHeldBackAndItsClickThenInstalls) {
  World world;
  world.place = 0.0;
  world.feed = {rolled_out(0)};
  world.checks_wanted = 2;
  bool clicked_again = false;
  world.on_sleep = [&clicked_again](World& w) {
    // A click after the held-back check asks; once the release waits, a click approves it.
    if (w.check_times.size() == 1 && w.clock > seconds(10)) w.click();
    if (w.check_times.size() == 2 && !w.messages.empty() &&
        w.messages.back() == "Waiting for user to trigger update..." && !clicked_again) {
      clicked_again = true;
      w.click();
    }
  };
  run_update_cycle(world.deps());
  ASSERT_EQ(world.reports.size(), 3u);
  EXPECT_EQ(world.reports[0].outcome, CycleOutcome::kUpToDate);
  EXPECT_EQ(world.reports[1].outcome, CycleOutcome::kUpdateAvailable);
  EXPECT_EQ(world.reports[1].reason, CheckReason::kOnDemand);
  EXPECT_THAT(world.installed, ElementsAre("1.5.0"));
}

TEST(RolloutCycle, AWaitingOfferIsKeptWhenTheShareDrops) {
  // Offered at 50 %, then paused at 0 % before the go-ahead, which comes over an hour later: the
  // check made at the go-ahead is the user's, and the release is installed.
  World world;
  world.place = 30.0;
  world.feed = {rolled_out(50), rolled_out(0)};
  world.on_sleep = [](World& w) {
    if (w.clock > std::chrono::hours(2) && w.installed.empty() && w.files.empty()) w.click();
  };
  world.checks_wanted = 2;
  run_update_cycle(world.deps());
  EXPECT_THAT(world.installed, ElementsAre("1.5.0"));
  EXPECT_THAT(
      world.messages,
      ElementsAre("Checking for updates (v1.4.0)...", "Update available: v1.4.0 \u2192 v1.5.0",
                  "Waiting for user to trigger update...",
                  "v1.5.0 was found over an hour ago, checking again before installing it...",
                  "User triggered update, downloading and installing...",
                  "Failed to install update: stop here"));
}

TEST(RolloutCycle, DailyCheckAndRetryAreSpreadByTheOffsetButNotTheFirstCheck) {
  struct Case {
    FeedAnswer answer;
    milliseconds gap;
  };
  const std::vector<Case> cases = {
      {kNothing, std::chrono::hours(24) + seconds(2000)},
      {busy(std::nullopt), std::chrono::hours(1) + seconds(2000)},
  };
  for (const Case& c : cases) {
    World world;
    world.offset = seconds(2000);
    world.feed = {c.answer};
    run_update_cycle(world.deps());
    ASSERT_EQ(world.check_times.size(), 2u);
    EXPECT_EQ(world.check_times[0], milliseconds(0));  // 5 s after the start, as always
    EXPECT_EQ(world.check_times[1] - world.check_times[0], c.gap);
  }
}

TEST(RolloutCycle, RetryAfterSetsTheNextAutomaticCheckWithinAMinuteAndADay) {
  struct Case {
    seconds asked;
    milliseconds gap;
    std::string told;
  };
  const std::vector<Case> cases = {
      {seconds(60), seconds(60), "1 minute; the next automatic check is in 1 minute"},
      {seconds(5), seconds(60), "5 seconds; the next automatic check is in 1 minute"},
      {seconds(999999), seconds(86400),
       "11 days 13 hours 47 minutes; the next automatic check is in 1 day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.count());
    World world;
    world.offset = seconds(2000);  // not added to the feed's own time
    world.feed = {busy(c.asked), kNothing};
    run_update_cycle(world.deps());
    ASSERT_EQ(world.check_times.size(), 2u);
    EXPECT_EQ(world.check_times[1] - world.check_times[0], c.gap);
    EXPECT_THAT(world.messages,
                ElementsAre("Checking for updates (v1.4.0)...",
                            "Update check failed: Could not fetch a valid release JSON from the "
                            "remote",
                            "The update feed is busy and asks to be asked again in " + c.told,
                            "Checking for updates (v1.4.0)...", "Up to date"));
  }
}

TEST(RolloutCycle, AClickStillChecksAtOnceWhileTheFeedAsksToWait) {
  World world;
  world.feed = {busy(seconds(3600)), kNothing};
  world.on_sleep = [](World& w) {
    if (w.check_times.size() == 1 && w.clock >= seconds(120) && w.clock < seconds(180)) w.click();
  };
  run_update_cycle(world.deps());
  ASSERT_EQ(world.check_times.size(), 2u);
  EXPECT_LT(world.check_times[1], seconds(240));
  EXPECT_EQ(world.reports[1].reason, CheckReason::kOnDemand);
}

}  // namespace
}  // namespace zivuzi::update
