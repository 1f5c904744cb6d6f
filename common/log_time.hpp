#pragma once
// The time of day that begins every line of the program's log, and the UTC date that the log's
// own dated lines give.

#include <chrono>
#include <cstdint>
#include <string>

namespace zivuzi {

// "HH:MM:SS" in UTC for a count of whole seconds since 1970-01-01 00:00:00 UTC. A negative count
// (a clock set before 1970) is taken as zero and gives "00:00:00".
std::string log_time(std::int64_t seconds_since_epoch);

// The same for a point in time, cut down to whole seconds.
std::string log_time(std::chrono::system_clock::time_point now);

// The UTC day of `now` as whole days since 1970-01-01; a time before 1970 counts as day 0, so
// that it agrees with log_time.
std::int64_t log_day(std::chrono::system_clock::time_point now);

// The UTC date of `now` as "YYYY-MM-DD" (a time before 1970 gives "1970-01-01").
std::string log_date(std::chrono::system_clock::time_point now);

}  // namespace zivuzi
