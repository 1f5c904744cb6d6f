#pragma once
// Waiting that a test can replace and a stop request can cut short.

#include <chrono>
#include <functional>
#include <stop_token>

namespace zivuzi {

// Waits for `duration`; returns false when `stop` was requested before or during the wait.
using Sleeper = std::function<bool(std::chrono::milliseconds duration, std::stop_token stop)>;

// The real one: sleeps on a condition variable that a stop request wakes.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace zivuzi
