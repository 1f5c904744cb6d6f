// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include "shell/installer_launcher.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {

void launch_installer(const std::filesystem::path& program, const std::string& arguments) {
  const std::wstring wide_arguments = win::widen(arguments);
  // The result is deliberately not examined: the program ends right after the hand-off either
  // way, and an installer that did not start (a declined elevation prompt) is the user's choice.
  ShellExecuteW(nullptr, L"open", program.c_str(), wide_arguments.c_str(), nullptr, SW_SHOW);
}

}  // namespace zivuzi::shell
