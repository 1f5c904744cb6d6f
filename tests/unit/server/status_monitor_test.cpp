/*
 * Drives the status monitor with scripted HTTP answers, a recording sink and fake pauses. The
 * monitor pauses, probes with a new client and repeats until a 2xx answer or the thirtieth
 * attempt, then reports one status; the update cycle follows a Running report and no other. A stop
 * request ends it with no report at all. The last test runs the real sleep, whose result tells
 * whether the pause ran out.
 */
#include "zivuzi/status_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_fakes.hpp"

namespace zivuzi::server {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST(StatusMonitor, ReportsRunningOnTheFirst2xxWithinThirtyAttempts) {
  struct Case {
    std::string_view name;
    std::vector<int> statuses;
    std::optional<ServerStatus> result;
    std::size_t attempts;
  };
  // Twenty-nine failures and then a 200 is the longest script that can still succeed. With thirty
  // 503 answers in front, the 200 would be attempt 31, which is not made.
  std::vector<int> ready_on_30(29, 0);
  ready_on_30.push_back(200);
  std::vector<int> ready_on_31(30, 503);
  ready_on_31.push_back(200);
  const Case cases[] = {
      {"200 at once", {200}, ServerStatus::kRunning, 1},
      {"204 after refusals", {0, 0, 204}, ServerStatus::kRunning, 3},
      {"299 counts", {299}, ServerStatus::kRunning, 1},
      {"ready on attempt 30", ready_on_30, ServerStatus::kRunning, 30},
      {"ready only on attempt 31", ready_on_31, ServerStatus::kFailedToStart, 30},
      {"never listening", {}, ServerStatus::kFailedToStart, 30},
      {"always 401", std::vector<int>(40, 401), ServerStatus::kFailedToStart, 30},
      {"always 404", std::vector<int>(40, 404), ServerStatus::kFailedToStart, 30},
      {"always 500", std::vector<int>(40, 500), ServerStatus::kFailedToStart, 30},
      {"199 and 300 do not count", {199, 300, 304, 200}, ServerStatus::kRunning, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fakes::HttpScript http{c.statuses};
    fakes::StatusLog status;
    fakes::CountingSleeper sleeper;
    run_status_monitor(
        {kZivuziPort, http.factory(), status.sink(), status.update_cycle(), sleeper.sleeper()}, {});
    ASSERT_EQ(status.statuses.size(), 1u);
    EXPECT_EQ(status.statuses[0], c.result);
    // The whole order is compared, so a cycle started before the status was reported fails the
    // test, and so does one started after a failed start.
    const bool running = c.result == ServerStatus::kRunning;
    const std::vector<std::string> expected_order =
        running ? std::vector<std::string>{"status", "update"} : std::vector<std::string>{"status"};
    EXPECT_EQ(status.order, expected_order);
    EXPECT_EQ(http.urls.size(), c.attempts);
    EXPECT_EQ(http.clients_made, static_cast<int>(c.attempts)) << "one new client per attempt";
    // A one-second pause before every attempt, the first included, and none after the last.
    EXPECT_EQ(sleeper.sleeps.size(), c.attempts);
    EXPECT_THAT(sleeper.sleeps, Each(std::chrono::milliseconds(1000)));
  }
}

TEST(StatusMonitor, ProbesTheStatusAddressWithTheProbeSettingsAndReadsNoBody) {
  // The 404 forces a second attempt, so the address and the settings are checked on a repeated
  // probe too.
  fakes::HttpScript http{{404, 200}};
  fakes::StatusLog status;
  fakes::CountingSleeper sleeper;
  run_status_monitor(
      {kZivuziPort, http.factory(), status.sink(), status.update_cycle(), sleeper.sleeper()}, {});
  EXPECT_THAT(http.urls, ElementsAre("http://localhost:9876/api/auth/status",
                                     "http://localhost:9876/api/auth/status"));
  ASSERT_EQ(http.options.size(), 2u);
  for (const auto& o : http.options) {
    EXPECT_EQ(o.total_timeout, std::chrono::milliseconds(30'000));
    EXPECT_EQ(o.max_redirects, 10);
    EXPECT_EQ(o.user_agent, "");
    EXPECT_EQ(o.extra_ca_file, "");
  }
  EXPECT_THAT(http.body_wanted, ElementsAre(false, false));
  EXPECT_EQ(status_probe_address(8080), "http://localhost:8080/api/auth/status");
}

TEST(StatusMonitor, AStopRequestEndsItWithoutReportingAnything) {
  fakes::HttpScript http{{500, 500, 500}};
  fakes::StatusLog status;
  int pauses = 0;
  std::stop_source stop;
  // The stop comes during the third pause, which then returns false. Each probe follows a pause
  // that ran out, so two of the three scripted answers are used.
  const Sleeper sleeper = [&](std::chrono::milliseconds, std::stop_token token) {
    if (++pauses == 3) stop.request_stop();
    return !token.stop_requested();
  };
  run_status_monitor({kZivuziPort, http.factory(), status.sink(), status.update_cycle(), sleeper},
                     stop.get_token());
  EXPECT_EQ(http.urls.size(), 2u);
  EXPECT_TRUE(status.statuses.empty());
  EXPECT_EQ(status.update_cycles, 0);
}

TEST(Sleeper, AStopRequestCutsTheRealSleepShort) {
  std::stop_source stop;
  stop.request_stop();
  // Would sleep for an hour if the stop were not honoured.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), stop.get_token()));
  // A default stop token has no stop state and can never be asked to stop, so this sleep runs its
  // full time and returns true.
  EXPECT_TRUE(sleep_for(std::chrono::milliseconds(1), std::stop_token{}));
}

}  // namespace
}  // namespace zivuzi::server
