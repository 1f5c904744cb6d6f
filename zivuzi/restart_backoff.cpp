/*
 * Turns a run of server ends into the wait before the next start: the count is kept in the object,
 * the doubling is worked out afresh from it.
 */
#include "zivuzi/restart_backoff.hpp"

#include <algorithm>

#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::server {

std::chrono::milliseconds restart_delay(int ends) {
  if (ends <= 1) return std::chrono::milliseconds::zero();
  std::chrono::milliseconds delay = kRestartFirstDoubledDelay;
  // Stopping at the cap keeps the doubling from overflowing however large `ends` grows: 4 gives 4
  // s, 10 gives 256 s, and 11 reaches 512 s, which is cut to 300 s.
  for (int n = 2; n < ends && delay < kRestartDelayCap; ++n) delay *= 2;
  return std::min(delay, kRestartDelayCap);
}

std::chrono::milliseconds RestartBackoff::next_delay(SteadyTime now,
                                                     std::optional<SteadyTime> answering_since) {
  // Zeroed before the increment, so this end counts as the first and gets no delay.
  if (answering_since && now - *answering_since >= kRestartResetAfter) ends_ = 0;
  return restart_delay(++ends_);
}

}  // namespace zivuzi::server
