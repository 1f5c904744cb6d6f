#pragma once
// The Win32 shell's extras that the Windows single-instance layer needs: a restart must let go of
// the instance lock before the new process starts, or the new process would hand over to us.
// Besides, what tests need to reach the shell's window.

#include <functional>

#include "shell/app_shell.hpp"

namespace zivuzi::shell::win {

// The class of the shell's hidden window, and the message (WM_APP + 3) that brings the tray
// icon's notices to it: for tests that play the system's part.
inline constexpr wchar_t kShellWindowClass[] = L"zivuzi-shell";
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 3;

// Registers `release` to run right before a restart starts the program anew. Does nothing for a
// shell that is not the Win32 one.
void on_before_restart(AppShell& shell, std::function<void()> release);

}  // namespace zivuzi::shell::win
