#pragma once
// Building the tray at start-up.

#include <functional>
#include <memory>

#include "common/error.hpp"
#include "shell/app_shell.hpp"
#include "shell/sign_in_start.hpp"

namespace zivuzi::tray {

// The entries that change after the tray is built.
struct TrayItems {
  std::shared_ptr<shell::MenuItem> status;
  std::shared_ptr<shell::MenuItem> restart_server;
  std::shared_ptr<shell::MenuItem> start_at_sign_in;
};

// Shows the tray icon with the starting picture of `images`, the tooltip and the menu of
// menu_entries(`sign_in`), whose status reads "Starting...", with `on_menu` and
// `on_menu_opening` attached. Main thread.
Result<TrayItems> build_tray(shell::AppShell& shell, shell::TrayStateImages images,
                             shell::MenuHandler on_menu, const shell::SignInStart& sign_in = {},
                             std::function<void()> on_menu_opening = {});

}  // namespace zivuzi::tray
