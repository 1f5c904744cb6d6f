#pragma once
// Files in the application data directory that more than one part of the program names.

#include <string_view>

namespace zivuzi::config {

// The update trigger: the tray's Check for Updates writes it, and the update cycle takes its
// existence as the go-ahead for a found update and deletes it.
inline constexpr std::string_view kUpdateTriggerFileName = ".update-apply";
// The program's log: what the server prints and what the program has to say (shell/shared_log.hpp
// writes it and keeps it bounded).
inline constexpr std::string_view kLogFileName = "zivuzi.log";

}  // namespace zivuzi::config
