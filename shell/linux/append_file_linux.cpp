#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shell/append_file.hpp"
#include "shell/linux/os_error.hpp"
#include "shell/service_setup.hpp"

namespace zivuzi::shell {

// The log's sizes and the file times this layer reads are 64-bit on every Linux architecture; a
// 32-bit build gets them from the build's settings (CMakeLists.txt), and must not lose them.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8,
              "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 on 32-bit Linux");

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Readable by the user only: the log sits beside the server's own settings, which may hold
  // account details, and its lines may quote them. The service's log is also for its group, the
  // bridge's administrators (its folder lets no one else in), as the Administrators read it on
  // Windows.
  const mode_t mode = path.parent_path() == service_folders().logs ? 0640 : 0600;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_message(errno));
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak when overwritten.
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<void> AppendFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_message(errno));
    }
    if (written == 0) return fail("nothing was written");
    // A write may be partial: if 60 of 100 bytes went out, the next pass sends the other 40. An
    // error then leaves those 60 in the file.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::uint64_t> AppendFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return fail(os_message(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

bool AppendFile::is_at(const std::filesystem::path& path) const {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(static_cast<int>(handle_), &open_file) != 0) return false;
  // Deleted: no name leads to it any more.
  if (open_file.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  // Inode numbers are unique just within one device, so both must match.
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

}  // namespace zivuzi::shell
