/*
 * Checks that log_time gives the UTC time of day for a count of seconds and for a time point, with
 * times before 1970 shown as midnight.
 */
#include "common/log_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zivuzi {
namespace {

TEST(LogTime, FormsUtcTimeOfDayFromWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // 1'797'000'000 is 20798 whole days and 52800 seconds, hence 14:40:00.
  const Case cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {3599, "00:59:59"},
      {86399, "23:59:59"},
      {86400, "00:00:00"},          // midnight wraps, no date
      {1'797'000'000, "14:40:00"},  // a day in 2026
      {-1, "00:00:00"},             // a clock before 1970
      {-86'400 * 365, "00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_time(c.seconds), c.text) << c.seconds;
  }
}

TEST(LogTime, TimePointIsCutToWholeSeconds) {
  using namespace std::chrono;
  // Rounding would give 86400 seconds and so 00:00:00.
  const system_clock::time_point just_before_midnight{seconds{86399} + milliseconds{999}};
  EXPECT_EQ(log_time(just_before_midnight), "23:59:59");
  const system_clock::time_point before_1970{-milliseconds{500}};
  EXPECT_EQ(log_time(before_1970), "00:00:00");
}

}  // namespace
}  // namespace zivuzi
