#include "shell/platform.hpp"

namespace zivuzi::shell {

std::string_view build_os_name() { return "linux"; }

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
  // Debian's armhf: ARMv7-A, hard-float. Also what an ARMv8 machine runs in its 32-bit mode.
  return "armv7";
#else
#error "unknown processor architecture"
#endif
}

}  // namespace zivuzi::shell
