#pragma once
// A clock for "how long since": it never goes back, does not follow changes of the wall clock,
// and keeps counting while the machine sleeps or hibernates, unlike std::chrono::steady_clock
// (which stops during a suspend on Linux and Windows).

#include <chrono>

namespace zivuzi::shell {

// The time since the system started: CLOCK_BOOTTIME on Linux, GetTickCount64 on Windows.
std::chrono::milliseconds time_since_boot();

// A cheap reading, good to a few hundredths of a second, of a clock that never goes back:
// CLOCK_MONOTONIC_COARSE on Linux (a tenth of the cost of a precise reading), GetTickCount64 on
// Windows. For "has a second passed" once per line of the log.
std::chrono::milliseconds coarse_monotonic_time();

}  // namespace zivuzi::shell
