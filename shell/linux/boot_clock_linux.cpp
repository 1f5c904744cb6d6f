/*
 * Reads two kernel clocks as whole milliseconds: the first includes time spent suspended, the
 * second leaves it out and advances in coarser steps for a cheaper read.
 */
#include <time.h>

#include "shell/boot_clock.hpp"

namespace zivuzi::shell {

std::chrono::milliseconds time_since_boot() {
  timespec now{};
  // Cannot fail with a valid clock id and address.
  clock_gettime(CLOCK_BOOTTIME, &now);
  // Truncates: 2 s and 1,999,999 ns give 2001 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

std::chrono::milliseconds coarse_monotonic_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace zivuzi::shell
