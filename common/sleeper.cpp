/*
 * Blocks the calling thread for a given time, or until a stop is requested.
 */
#include "common/sleeper.hpp"

#include <condition_variable>
#include <mutex>

namespace zivuzi {

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wake-up goes back to waiting.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zivuzi
