#pragma once

#include <filesystem>
#include <string>

namespace zivuzi::shell {

// Starts an installer with its argument text as it would appear on a Windows command line.
// Windows: ShellExecuteW(nullptr, "open", program, arguments, nullptr, SW_SHOW). Linux: marks the
// file executable and runs it directly, the argument text split as Windows splits it. The result
// is not examined.
void launch_installer(const std::filesystem::path& program, const std::string& arguments);

}  // namespace zivuzi::shell
