/*
 * Names the system and processor the program was compiled for, as constants.
 */
#include "shell/platform.hpp"

namespace zivuzi::shell {

std::string_view build_os_name() { return "linux"; }

// An x86_64 build running under emulation still answers "x86_64".
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "unknown processor architecture"
#endif
}

}  // namespace zivuzi::shell
