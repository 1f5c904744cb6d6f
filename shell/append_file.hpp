#pragma once
// A log file that several writers append to at once.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::shell {

// A file opened for appending (created when missing, on Linux with access for the user only;
// never truncated). Other writers and readers may use the file at the same time; on Windows it
// may also be renamed or deleted while open. Every write lands at the end of the file as it is
// at that moment.
class AppendFile {
 public:
  // Opens `path`, or gives the system's error.
  static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends `bytes` with a single write of the whole text, so that a line cannot be split by
  // another appender's write; only a short write (disk full and the like) is continued.
  Result<void> write(std::string_view bytes);

  // The file's size now, other writers' lines included.
  Result<std::uint64_t> size() const;

  // Whether `path` names this very file still: false once it has been renamed, deleted or
  // replaced by another file of that name (or when that cannot be told).
  bool is_at(const std::filesystem::path& path) const;

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_;
};

}  // namespace zivuzi::shell
