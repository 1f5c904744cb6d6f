#pragma once
// The Win32 shell's extras that the Windows single-instance layer needs: a restart must let go of
// the instance lock before the new process starts, or the new process would hand over to us.

#include <functional>

#include "shell/app_shell.hpp"

namespace zivuzi::shell::win {

// Registers `release` to run right before a restart starts the program anew. Does nothing for a
// shell that is not the Win32 one.
void on_before_restart(AppShell& shell, std::function<void()> release);

}  // namespace zivuzi::shell::win
