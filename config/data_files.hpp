#pragma once
// Files in the application data directory that more than one part of the program names.

#include <string_view>

namespace zivuzi::config {

// The update trigger: the tray's Check for Updates writes it, and the update cycle takes its
// existence as the go-ahead for a found update and deletes it.
inline constexpr std::string_view kUpdateTriggerFileName = ".update-apply";

}  // namespace zivuzi::config
