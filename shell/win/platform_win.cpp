/*
 * Reports the target system and processor as text fixed at compile time.
 */
#include "shell/platform.hpp"

namespace zivuzi::shell {

std::string_view build_os_name() { return "windows"; }

// An x86_64 build emulated on an ARM64 machine still returns "x86_64".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
#error "unknown processor architecture"
#endif
}

}  // namespace zivuzi::shell
