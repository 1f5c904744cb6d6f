#pragma once
// Paths of the source and build trees as a Windows program sees them: under Wine the host's
// absolute paths are on drive Z:.

#include <filesystem>
#include <string>

namespace zivuzi::test {

inline std::filesystem::path host_path(const std::string& path) {
  return std::filesystem::path(path.starts_with("/") ? "Z:" + path : path);
}

}  // namespace zivuzi::test
