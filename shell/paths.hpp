#pragma once
// Where things are on this platform.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace zivuzi::shell {

// The running executable's full path, or the system's error.
Result<std::filesystem::path> executable_path();

// The per-user roaming data folder: FOLDERID_RoamingAppData on Windows; $XDG_DATA_HOME, else
// $HOME/.local/share, on Linux. Nothing when it cannot be found.
std::optional<std::filesystem::path> user_data_root();

// The system's folder for temporary files.
std::filesystem::path temp_dir();

// A path as UTF-8 text; what cannot be represented becomes U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace zivuzi::shell
