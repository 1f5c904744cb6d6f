#pragma once
// A clock for "how long since": it never goes back, does not follow changes of the wall clock,
// and keeps counting while the machine sleeps or hibernates, unlike std::chrono::steady_clock
// (which stops during a suspend on Linux and Windows).

#include <chrono>

namespace zivuzi::shell {

// The time since the system started: CLOCK_BOOTTIME on Linux, GetTickCount64 on Windows.
std::chrono::milliseconds time_since_boot();

}  // namespace zivuzi::shell
