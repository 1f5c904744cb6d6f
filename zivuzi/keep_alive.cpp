#include "zivuzi/keep_alive.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace zivuzi::server {

Sleeper keep_alive_sleeper(Sleeper sleep, std::chrono::milliseconds slice,
                           std::function<void()> keep_alive, std::function<SteadyTime()> now) {
  // Only the supervisor's thread sleeps with it; the last keep-alive is its own.
  auto last = std::make_shared<std::optional<SteadyTime>>();
  const auto keep = [keep_alive, now, slice, last] {
    const SteadyTime at = now();
    if (*last && at - **last < slice) return;
    *last = at;
    keep_alive();
  };
  return [sleep = std::move(sleep), slice, keep](std::chrono::milliseconds duration,
                                                 std::stop_token stop) {
    keep();
    while (duration.count() > 0) {
      const auto step = std::min(duration, slice);
      if (!sleep(step, stop)) return false;
      duration -= step;
      keep();
    }
    return !stop.stop_requested();
  };
}

}  // namespace zivuzi::server
