#pragma once
// The start-up hook: runs once on the main thread when the event loop is ready.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/app_context.hpp"
#include "shell/app_shell.hpp"
#include "update/updater.hpp"
#include "zivuzi/child_slot.hpp"

namespace zivuzi::app {

// Standard-error texts of the fatal start-up paths; the error's text follows each.
inline constexpr std::string_view kContextFailedText =
    "The generated application context failed during creation: ";
inline constexpr std::string_view kBuildFailedText = "Error while building the application: ";
inline constexpr std::string_view kSetupFailedText = "Failed to setup app: ";
// Terminal lines of the running program: one when the server answers, and each notification
// about the server as its title, ": " and its text.
inline constexpr std::string_view kRunningLine = "Running: {}\n";
inline constexpr std::string_view kNoticeLine = "{}: {}\n";
// On the terminal when this program starts as a window onto the service.
inline constexpr std::string_view kWindowText =
    "The service kestrova-zivuzi runs the bridge for this machine: this copy shows it and starts "
    "no server of its own.\n";
// On standard error when the user's own copy cannot be reached by --status; the reason follows.
inline constexpr std::string_view kNoOwnControlText =
    "[zivuzi-shell] --status and --restart-server cannot reach this copy: {}\n";
// Exit status after a fatal error while assembling the program, and after a failed hook.
inline constexpr int kAssemblyFailedStatus = 101;
inline constexpr int kSetupFailedStatus = 1;

struct Startup {
  shell::AppShell& shell;
  const config::AppContext& context;
  std::shared_ptr<server::ChildSlot> slot;
  update::UpdaterSettings updater_settings;
  std::vector<std::string> args;  // the program's arguments, the program first
};

// Builds the tray (image, menu, tooltip, menu handler), then launches the server with its log
// writer and status monitor; the monitor starts the update cycle once the server answers. A
// failed launch only shows "Failed to start". While the service runs the bridge (or is set to),
// the tray is a window onto it instead and starts nothing (app/window.hpp); the user's own copy
// hands its server over when the service appears, and answers the shell commands meanwhile. Fails
// when the tray cannot be built or our own executable cannot be found.
Result<void> run_startup_hook(const Startup& startup);

}  // namespace zivuzi::app
