#pragma once
// Every pace and limit of keeping the server running, in one place.

#include <chrono>

namespace zivuzi::server {

using namespace std::chrono_literals;

// Starting: the first probe goes out at once, then one a second, each with a limit of its own,
// so that a port holder that never answers cannot stretch "Starting..." beyond the attempts. A
// start is given up once the attempts' time (kProbeAttempts x kProbePause) has passed.
inline constexpr int kProbeAttempts = 30;
inline constexpr std::chrono::milliseconds kProbePause = 1s;
inline constexpr std::chrono::milliseconds kProbeTimeLimit = 2s;
// A probe that finds nobody at the port (a server that does not listen yet) is tried again
// sooner: after this pause, doubled after each such probe up to kProbePause. So "Running" comes
// within tens of milliseconds of the server's first moment of listening.
inline constexpr std::chrono::milliseconds kProbeFirstRetry = 20ms;
inline constexpr long kProbeMaxRedirects = 10;

// Running: one request per period; this many misses in a row mean the server hangs.
inline constexpr std::chrono::milliseconds kLivenessPeriod = 30s;
inline constexpr std::chrono::milliseconds kLivenessTimeLimit = 5s;
inline constexpr int kLivenessMisses = 3;

// Starting again: at once after the first end, then a delay that doubles with each further end
// up to the cap, back to "at once" after the server has answered this long without ending.
inline constexpr std::chrono::milliseconds kRestartFirstDoubledDelay = 1s;
inline constexpr std::chrono::milliseconds kRestartDelayCap = 5min;
inline constexpr std::chrono::milliseconds kRestartResetAfter = 10min;
// After a start that failed because another program held the port, the port is looked at this
// often during the delay, and the next start follows as soon as nobody answers there: whoever
// closes that program need not wait out the back-off.
inline constexpr std::chrono::milliseconds kPortFreeLook = 1s;

// Stopping: the orderly request, then force after this long; then this long to be gone.
inline constexpr std::chrono::milliseconds kStopGrace = 3s;
inline constexpr std::chrono::milliseconds kGoneWait = 2s;

}  // namespace zivuzi::server
