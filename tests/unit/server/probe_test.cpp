/*
 * Checks the parts that decide when a server is up and when it is started again: a single status
 * request, the delay before each restart and a sleep that a stop request can cut short. HTTP
 * answers come from a script and the restart times are made up, so nothing here waits noticeably.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_fakes.hpp"
#include "zivuzi/restart_backoff.hpp"
#include "zivuzi/status_monitor.hpp"
#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::server {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

TEST(Probe, OnlyAFinal2xxCountsAndTheBodyIsNeverRead) {
  // 199 and 200, and 299 and 300, mark both edges of the range that counts. A 401 does not count,
  // although a server sent it.
  const std::pair<int, bool> cases[] = {{200, true},  {204, true},  {299, true},  {199, false},
                                        {300, false}, {304, false}, {401, false}, {404, false},
                                        {500, false}, {0, false}};
  for (const auto& [status, answers] : cases) {
    SCOPED_TRACE(status);
    fakes::HttpScript http{{status}};
    EXPECT_EQ(probe_answers(http.factory(), status_probe_address(kZivuziPort), milliseconds(2000)),
              answers);
    EXPECT_THAT(http.urls, ElementsAre("http://localhost:9876/api/auth/status"));
    // Must stop the test on failure, as the next lines index the first element.
    ASSERT_EQ(http.options.size(), 1u);
    EXPECT_EQ(http.options[0].total_timeout, milliseconds(2000)) << "a limit of its own";
    EXPECT_EQ(http.options[0].max_redirects, 10);
    EXPECT_EQ(http.options[0].user_agent, "");
    if (status != 0) {
      EXPECT_THAT(http.body_wanted, ElementsAre(false));
    }
  }
  EXPECT_EQ(status_probe_address(8080), "http://localhost:8080/api/auth/status");
}

TEST(RestartBackoff, AtOnceThenDoublingToFiveMinutesAndAfreshAfterTenMinutesOfAnswers) {
  using namespace std::chrono_literals;
  EXPECT_EQ(restart_delay(1), 0ms);
  // From the second restart on, the delay is 2^(n-2) seconds: the tenth waits 256, and the
  // eleventh would wait 512 but is held at 300.
  const milliseconds table[] = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  RestartBackoff backoff;
  SteadyTime now{};
  std::vector<milliseconds> delays;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    now += 1s;  // ended before it ever answered
    delays.push_back(backoff.next_delay(now, std::nullopt));
  }
  EXPECT_THAT(delays, ::testing::ElementsAreArray(table));

  // Answering for less than ten minutes does not reset the count; ten minutes do.
  const SteadyTime answered = now;
  EXPECT_EQ(backoff.next_delay(answered + kRestartResetAfter - 1s, answered), 300s);
  const SteadyTime later = answered + 1h;
  EXPECT_EQ(backoff.next_delay(later + kRestartResetAfter, later), 0s);
  EXPECT_EQ(backoff.next_delay(later + kRestartResetAfter + 1s, std::nullopt), 1s);
}

TEST(Sleeper, AStopRequestCutsTheRealSleepShort) {
  // Stopping before the sleep begins needs no second thread. False means cut short, true means
  // slept to the end; a default token can never be stopped.
  std::stop_source stop;
  stop.request_stop();
  // Would sleep for an hour if the stop were not honoured.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), stop.get_token()));
  EXPECT_TRUE(sleep_for(std::chrono::milliseconds(1), std::stop_token{}));
}

}  // namespace
}  // namespace zivuzi::server
