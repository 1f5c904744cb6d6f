#pragma once
// Building the tray at start-up.

#include <memory>

#include "common/error.hpp"
#include "shell/app_shell.hpp"

namespace zivuzi::tray {

// Shows the tray icon with the starting picture of `images`, the tooltip and the eight-entry menu
// whose status reads "Starting...", with `on_menu` attached. Returns the status entry's handle.
// Main thread.
Result<std::shared_ptr<shell::MenuItem>> build_tray(shell::AppShell& shell,
                                                    shell::TrayStateImages images,
                                                    shell::MenuHandler on_menu);

}  // namespace zivuzi::tray
