#pragma once
// How long to wait before the server is started again after it ended.

#include <chrono>
#include <optional>

namespace zivuzi::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// The delay before the next start after `ends` ends in a row (1 for the first): none after the
// first, then kRestartFirstDoubledDelay doubling with each further end, at most kRestartDelayCap.
std::chrono::milliseconds restart_delay(int ends);

// Counts the ends in a row. An end of a server that had answered for kRestartResetAfter or more
// starts the count afresh, so a server that ran for a long time is started again at once.
class RestartBackoff {
 public:
  // The server ended at `now`; `answering_since` is when it first answered, if it did. Returns
  // the delay before the next start.
  std::chrono::milliseconds next_delay(SteadyTime now, std::optional<SteadyTime> answering_since);

 private:
  int ends_ = 0;
};

}  // namespace zivuzi::server
