#pragma once
// The tray menu: its entries top to bottom, their ids, labels and enabled flags, and the texts
// the status entry shows.

#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/app_shell.hpp"
#include "shell/sign_in_start.hpp"

namespace zivuzi::tray {

inline constexpr std::string_view kTitleId = "title";
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kOpenZivuziId = "open_zivuzi";
inline constexpr std::string_view kOpenDashboardId = "open_dashboard";
inline constexpr std::string_view kShowLogId = "show_log";
inline constexpr std::string_view kRestartServerId = "restart_server";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";
inline constexpr std::string_view kStartAtSignInId = "start_at_sign_in";
inline constexpr std::string_view kQuitId = "quit";

inline constexpr std::string_view kTitleLabel = "Kestrova Zivuzi";
inline constexpr std::string_view kOpenZivuziLabel = "Open Zivuzi";
inline constexpr std::string_view kOpenDashboardLabel = "Open Dashboard";
inline constexpr std::string_view kShowLogLabel = "Show Log";
inline constexpr std::string_view kRestartServerLabel = "Restart Server";
inline constexpr std::string_view kCheckUpdatesLabel = "Check for Updates";
inline constexpr std::string_view kStartAtSignInLabel = "Start at Sign-in";
inline constexpr std::string_view kQuitLabel = "Quit";

// The status entry's texts: "Starting...", then "Running" or "Failed to start"; "Stopped" after a
// running server has ended by itself.
inline constexpr std::string_view kStatusStarting = "Starting...";
inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusFailed = "Failed to start";
inline constexpr std::string_view kStatusStopped = "Stopped";

// The icon's name and first tooltip (tray_tooltip.hpp adds the status to it).
inline constexpr std::string_view kTooltip = "Kestrova Zivuzi";

// Where entries sit in menu_entries().
inline constexpr std::size_t kStatusIndex = 1;
inline constexpr std::size_t kRestartServerIndex = 7;
inline constexpr std::size_t kStartAtSignInIndex = 9;

// The twelve entries: title and status (disabled), a separator, Open Zivuzi, Open Dashboard, Show
// Log, a separator, Restart Server, Check for Updates, Start at Sign-in (a check item, checked
// as `sign_in` is on, disabled where the administrator decides), a separator, Quit.
std::vector<shell::MenuEntry> menu_entries(const shell::SignInStart& sign_in = {});

}  // namespace zivuzi::tray
