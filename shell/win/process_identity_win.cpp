// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <charconv>
#include <optional>
#include <string>

#include "shell/process_identity.hpp"
#include "shell/win/boot_identity.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

using win::UniqueHandle;

std::uint64_t creation_time(HANDLE process, bool& ok) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  ok = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

Result<std::filesystem::path> image_path(HANDLE process) {
  std::wstring buffer(1024, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
      return fail(win::last_error_message());
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<ProcessIdentity> identify(HANDLE process, std::int64_t pid) {
  bool ok = false;
  const std::uint64_t started = creation_time(process, ok);
  if (!ok) return fail(win::last_error_message());
  auto executable = image_path(process);
  if (!executable) return std::unexpected(executable.error());
  return ProcessIdentity{pid, started, std::move(*executable), boot_stamp()};
}

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

// Windows file names compare without case.
bool same_executable_path(const std::filesystem::path& running,
                          const std::filesystem::path& expected) {
  const std::wstring& x = running.native();
  const std::wstring& y = expected.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

namespace win {

BootReading read_boot() {
  BootReading boot;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  boot.boot_time_seconds = ticks / 10'000'000 - GetTickCount64() / 1000;
  DWORD count = 0;
  DWORD size = sizeof(count);
  if (RegGetValueW(HKEY_LOCAL_MACHINE,
                   L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                   L"Management\\PrefetchParameters",
                   L"BootId", RRF_RT_REG_DWORD, nullptr, &count, &size) == ERROR_SUCCESS) {
    boot.boot_count = count;
  }
  return boot;
}

std::string boot_stamp_of(const BootReading& boot) {
  std::string stamp = std::to_string(boot.boot_time_seconds);
  if (boot.boot_count) stamp += "/" + std::to_string(*boot.boot_count);
  return stamp;
}

namespace {

template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool names_boot(std::string_view recorded, const BootReading& now) {
  const std::size_t slash = recorded.find('/');
  const auto then = whole_number<std::uint64_t>(recorded.substr(0, slash));
  if (!then) return false;
  if (slash != std::string_view::npos) {
    const auto count = whole_number<std::uint32_t>(recorded.substr(slash + 1));
    if (!count) return false;
    if (now.boot_count) return *count == *now.boot_count;
  }
  const std::uint64_t seconds = now.boot_time_seconds;
  return (seconds > *then ? seconds - *then : *then - seconds) < 60;
}

}  // namespace win

std::string boot_stamp() { return win::boot_stamp_of(win::read_boot()); }

bool is_this_boot(std::string_view recorded) { return win::names_boot(recorded, win::read_boot()); }

Result<ProcessIdentity> identify_process(std::int64_t pid) {
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return fail(win::last_error_message());
  if (has_ended(process.get())) return fail(win::system_message(ERROR_INVALID_PARAMETER));
  return identify(process.get(), pid);
}

Result<EndIfSameOutcome> end_process_if_same(const ProcessIdentity& expected,
                                             std::chrono::milliseconds limit) {
  if (expected.pid <= 0 || expected.pid > 0xFFFFFFFF) return EndIfSameOutcome::kNotRunning;
  const DWORD pid = static_cast<DWORD>(expected.pid);
  // The handle pins the process: its ID cannot be given to another while we hold it, and
  // TerminateProcess below can only reach this one.
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  bool may_end = true;
  if (!process && GetLastError() == ERROR_ACCESS_DENIED) {
    // Not ours to end, but perhaps ours to recognise: look before refusing.
    process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    may_end = false;
  }
  if (!process) {
    const DWORD error = GetLastError();
    // No process has that ID.
    if (error == ERROR_INVALID_PARAMETER) return EndIfSameOutcome::kNotRunning;
    // A service's or another user's process that we may not even look at: ours runs as us, so
    // it is not ours (IDs are handed out again quickly, a reboot included).
    if (error == ERROR_ACCESS_DENIED) return EndIfSameOutcome::kInaccessible;
    return fail(win::system_message(error));
  }
  if (has_ended(process.get())) return EndIfSameOutcome::kNotRunning;
  auto found = identify(process.get(), expected.pid);
  if (!found) return std::unexpected(found.error());
  if (found->start_time != expected.start_time ||
      !same_executable_path(found->executable, expected.executable)) {
    return EndIfSameOutcome::kStranger;
  }
  if (!may_end) return fail(win::system_message(ERROR_ACCESS_DENIED));
  if (!TerminateProcess(process.get(), 1)) {
    const DWORD error = GetLastError();
    if (!(error == ERROR_ACCESS_DENIED && has_ended(process.get()))) {
      return fail(win::system_message(error));
    }
  }
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return fail("the process did not end within " + std::to_string(limit.count()) + " ms");
  }
  return EndIfSameOutcome::kEnded;
}

}  // namespace zivuzi::shell
