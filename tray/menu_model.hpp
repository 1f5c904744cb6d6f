#pragma once
// The tray menu: its entries top to bottom, their ids, labels and enabled flags, and the texts
// the status entry shows.

#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/app_shell.hpp"

namespace zivuzi::tray {

inline constexpr std::string_view kTitleId = "title";
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kOpenZivuziId = "open_zivuzi";
inline constexpr std::string_view kOpenDashboardId = "open_dashboard";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";
inline constexpr std::string_view kQuitId = "quit";

inline constexpr std::string_view kTitleLabel = "Kestrova Zivuzi";
inline constexpr std::string_view kOpenZivuziLabel = "Open Zivuzi";
inline constexpr std::string_view kOpenDashboardLabel = "Open Dashboard";
inline constexpr std::string_view kCheckUpdatesLabel = "Check for Updates";
inline constexpr std::string_view kQuitLabel = "Quit";

// The status entry's texts: "Starting...", then "Running" or "Failed to start"; "Stopped" after a
// running server has ended by itself.
inline constexpr std::string_view kStatusStarting = "Starting...";
inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusFailed = "Failed to start";
inline constexpr std::string_view kStatusStopped = "Stopped";

// The icon's name and first tooltip (tray_tooltip.hpp adds the status to it).
inline constexpr std::string_view kTooltip = "Kestrova Zivuzi";

// Where the status entry sits in menu_entries().
inline constexpr std::size_t kStatusIndex = 1;

// The eight entries: title and status (disabled), a separator, Open Zivuzi, Open Dashboard, a
// separator, Check for Updates, Quit.
std::vector<shell::MenuEntry> menu_entries();

}  // namespace zivuzi::tray
