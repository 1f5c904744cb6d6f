/*
 * Puts into words who can read the service log, from the mode and group of the file or else of its
 * folder.
 */
#include <grp.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "shell/service_log.hpp"

namespace zivuzi::shell {
namespace {

std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->gr_name);
}

}  // namespace

std::string service_log_readers(const std::filesystem::path& log) {
  struct stat file {};
  if (::stat(log.c_str(), &file) == 0) {
    if ((file.st_mode & S_IRGRP) != 0) {
      if (auto name = group_name(file.st_gid)) return "root and members of the group " + *name;
    }
    // Also the answer when the file's group has no name to show.
    return "root";
  }
  // Reached when stat fails on the log, as before it exists; search permission on the folder alone
  // does not grant reading, hence the hedged wording.
  struct stat folder {};
  if (::stat(log.parent_path().c_str(), &folder) == 0 && (folder.st_mode & S_IXGRP) != 0) {
    if (auto name = group_name(folder.st_gid)) {
      return "root (and members of the group " + *name + ", where the log itself lets them)";
    }
  }
  return "root";
}

}  // namespace zivuzi::shell
