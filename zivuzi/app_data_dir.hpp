#pragma once
// Where the program keeps its files.

#include <filesystem>
#include <optional>

namespace zivuzi::server {

// The application data directory: the user's data root joined with the application identifier,
// or the empty path (so that file names stay relative) when there is no data root.
std::filesystem::path app_data_dir(const std::optional<std::filesystem::path>& user_data_root);

}  // namespace zivuzi::server
