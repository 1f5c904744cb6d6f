// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <charconv>
#include <string>

#include "shell/process_identity.hpp"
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

// The time of the boot in whole seconds since 1601, from the clock and the time since the boot;
// the two readings are a few milliseconds apart, so two runs' stamps of one boot may differ by a
// second.
std::string boot_stamp() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  const std::uint64_t seconds = ticks / 10'000'000 - GetTickCount64() / 1000;
  return std::to_string(seconds);
}

bool is_this_boot(std::string_view recorded) {
  std::uint64_t then = 0;
  const auto [end, error] =
      std::from_chars(recorded.data(), recorded.data() + recorded.size(), then);
  if (error != std::errc() || end != recorded.data() + recorded.size()) return false;
  const std::uint64_t now = std::stoull(boot_stamp());
  // A clock set by hand moves the computed boot time too; no system boots twice within a minute.
  return (now > then ? now - then : then - now) < 60;
}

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
