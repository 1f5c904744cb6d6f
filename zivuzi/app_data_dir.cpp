/*
 * Builds the data folder's path from the given root; the disk is neither read nor changed.
 */
#include "zivuzi/app_data_dir.hpp"

#include "config/app_context.hpp"

namespace zivuzi::server {

std::filesystem::path app_data_dir(const std::optional<std::filesystem::path>& user_data_root) {
  if (!user_data_root) return {};
  return *user_data_root / std::filesystem::path(config::kIdentifier);
}

}  // namespace zivuzi::server
