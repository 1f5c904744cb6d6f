#include <windows.h>

#include "shell/boot_clock.hpp"

namespace zivuzi::shell {

std::chrono::milliseconds time_since_boot() {
  // Counts sleep and hibernation, unlike QueryUnbiasedInterruptTime.
  return std::chrono::milliseconds(GetTickCount64());
}

}  // namespace zivuzi::shell
