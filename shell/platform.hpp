#pragma once
// The platform this program was built for, named as the release feed names it.

#include <string>
#include <string_view>

namespace zivuzi::shell {

// Operating-system name: "linux" or "windows".
std::string_view build_os_name();

// Processor architecture of the build: "x86_64", "aarch64" (Linux arm64) or "armv7" (Linux armhf).
std::string_view build_arch();

// "<os>-<arch>", as the log, --version and the release's signatures name the platform:
// "linux-x86_64", "linux-aarch64", "linux-armv7", "windows-x86_64".
inline std::string build_platform() {
  return std::string(build_os_name()) + "-" + std::string(build_arch());
}

}  // namespace zivuzi::shell
