/*
 * Names the extension of Windows programs, without the dot.
 */
#include "shell/executable_extension.hpp"

namespace zivuzi::shell {

std::string_view executable_extension() { return "exe"; }

}  // namespace zivuzi::shell
