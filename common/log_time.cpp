/*
 * Turns clock readings into fixed-form UTC text by plain arithmetic, without time zone or locale,
 * and counts times before 1970 as the epoch in both the time and the date.
 */
#include "common/log_time.hpp"

namespace zivuzi {

namespace {
// Holds for 0 to 99 only: 7 gives "07", while 100 would give a character that is no digit.
void put_two_digits(std::string& out, std::int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}
}  // namespace

std::string log_time(std::int64_t seconds_since_epoch) {
  const std::int64_t seconds = seconds_since_epoch < 0 ? 0 : seconds_since_epoch;
  std::string text;
  text.reserve(8);
  // For 90061 seconds, a day and 3661 seconds, the three steps give 1, 1 and 1: "01:01:01".
  put_two_digits(text, seconds % 86400 / 3600);
  text.push_back(':');
  put_two_digits(text, seconds % 3600 / 60);
  text.push_back(':');
  put_two_digits(text, seconds % 60);
  return text;
}

std::string log_time(std::chrono::system_clock::time_point now) {
  // floor rounds towards the past, so half a second before 1970 is -1, which the other overload
  // raises to 0.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return log_time(static_cast<std::int64_t>(whole));
}

std::int64_t log_day(std::chrono::system_clock::time_point now) {
  const auto days = std::chrono::floor<std::chrono::days>(now.time_since_epoch()).count();
  return days < 0 ? 0 : static_cast<std::int64_t>(days);
}

std::string log_date(std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{log_day(now)}}};
  std::string text = std::to_string(static_cast<int>(date.year()));
  text.push_back('-');
  put_two_digits(text, static_cast<unsigned>(date.month()));
  text.push_back('-');
  put_two_digits(text, static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace zivuzi
