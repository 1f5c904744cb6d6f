#include <cstdlib>
#include <system_error>

#include "common/utf8.hpp"
#include "shell/paths.hpp"

namespace zivuzi::shell {

namespace {
// A variable's value when it is set to an absolute path: the desktop's base-directory rules say
// that empty and relative values are to be ignored.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}
}  // namespace

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

std::optional<std::filesystem::path> user_data_root() {
  if (auto xdg = absolute_from_env("XDG_DATA_HOME")) return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  if (error) return "/tmp";
  return dir;
}

std::string path_to_text(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

}  // namespace zivuzi::shell
