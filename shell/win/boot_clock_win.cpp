#include <windows.h>

#include "shell/boot_clock.hpp"

namespace zivuzi::shell {

std::chrono::milliseconds time_since_boot() {
  // Counts sleep and hibernation, unlike QueryUnbiasedInterruptTime.
  return std::chrono::milliseconds(GetTickCount64());
}

std::chrono::milliseconds coarse_monotonic_time() { return time_since_boot(); }

}  // namespace zivuzi::shell
