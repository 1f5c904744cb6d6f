#pragma once
// Keep-alives for a service manager's watchdog that come from the supervision loop itself: its
// waits are made in slices, with a keep-alive around each, so that a loop that hangs stops them
// and is ended by the manager.

#include <chrono>
#include <functional>

#include "common/sleeper.hpp"
#include "zivuzi/restart_backoff.hpp"

namespace zivuzi::server {

// `sleep`, waiting at most `slice` at a time, with `keep_alive` called before the wait and after
// each slice; a keep-alive made less than `slice` before is not repeated, so that a run of short
// waits does not flood the manager. A stop ends the wait as it would end `sleep`'s.
Sleeper keep_alive_sleeper(
    Sleeper sleep, std::chrono::milliseconds slice, std::function<void()> keep_alive,
    std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); });

}  // namespace zivuzi::server
