#pragma once
// The file-name extension of programs on this platform.

#include <string_view>

namespace zivuzi::shell {

// "exe" on Windows, empty where programs carry no extension.
std::string_view executable_extension();

}  // namespace zivuzi::shell
