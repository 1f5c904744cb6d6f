/*
 * Keeps one Win32 file handle, stored as an integer, for a file that only grows. open() obtains
 * the handle, write() and size() work through it, and is_at() asks whether a path still names the
 * same file. Moving and closing leave kNone behind, so each handle has one owner and is closed
 * once. Failures come back as the system's message in UTF-8.
 */
#include <windows.h>

#include <string>
#include <utility>

#include "shell/append_file.hpp"

namespace zivuzi::shell {

namespace {
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer here, hence the cast and
  // the LocalFree below. No arguments are passed, so inserts such as %1 must be left alone.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    // The first call only measures. The length excludes the terminating NUL, so none ends up in
    // the text.
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr,
                        nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  // A code without a system text still gives a message: 12345 would become "error 12345".
  return text.empty() ? "error " + std::to_string(code) : text;
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
// The mark for "no handle" is INVALID_HANDLE_VALUE, as CreateFileW returns it, not zero.
const std::intptr_t kNone = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone (no FILE_WRITE_DATA) makes every write land at the current end of
  // the file, as one step, also with other appenders. Reading the attributes lets us tell the
  // file's size and identity.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(system_message(GetLastError()));
  return AppendFile(reinterpret_cast<std::intptr_t>(file));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ != kNone) CloseHandle(as_handle(handle_));
  handle_ = kNone;
}

Result<void> AppendFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so one call takes at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5. Each call is an append of its own, so another appender's bytes can land between two
    // chunks.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return fail(system_message(GetLastError()));
    }
    // A success that wrote nothing would otherwise repeat this loop forever.
    if (written == 0) return fail("nothing was written");
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::uint64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return fail(system_message(GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Any failure to look counts as "not there", just like a missing or replaced file.
bool AppendFile::is_at(const std::filesystem::path& path) const {
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (!GetFileInformationByHandle(as_handle(handle_), &open_file)) return false;
  // No links left means the file was deleted and lives on only through open handles.
  if (open_file.nNumberOfLinks == 0) return false;
  // Only to read its identity: shared with everybody, so that it disturbs no one.
  HANDLE named_handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named{};
  const bool known = GetFileInformationByHandle(named_handle, &named) != 0;
  CloseHandle(named_handle);
  // A file index is unique only within its volume, so the serial number must match too.
  return known && named.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
         named.nFileIndexHigh == open_file.nFileIndexHigh &&
         named.nFileIndexLow == open_file.nFileIndexLow;
}

}  // namespace zivuzi::shell
