#pragma once
// The platform this program was built for, named as the release feed names it.

#include <string_view>

namespace zivuzi::shell {

// Operating-system name: "linux" or "windows".
std::string_view build_os_name();

// Processor architecture: "x86_64".
std::string_view build_arch();

}  // namespace zivuzi::shell
