#pragma once
// The time of day that begins every line of the program's log.

#include <chrono>
#include <cstdint>
#include <string>

namespace zivuzi {

// "HH:MM:SS" in UTC for a count of whole seconds since 1970-01-01 00:00:00 UTC. A negative count
// (a clock set before 1970) is taken as zero and gives "00:00:00".
std::string log_time(std::int64_t seconds_since_epoch);

// The same for a point in time, cut down to whole seconds.
std::string log_time(std::chrono::system_clock::time_point now);

}  // namespace zivuzi
