#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "shell/linux/os_error.hpp"
#include "shell/linux/pidfd.hpp"
#include "shell/linux/unique_fd.hpp"
#include "shell/process_identity.hpp"

namespace zivuzi::shell {
namespace {

std::string proc_path(std::int64_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

struct StatFacts {
  char state = '?';
  std::uint64_t start_time = 0;
};

// State (field 3) and start time (field 22) of /proc/<pid>/stat. The command name (field 2) is
// in parentheses and may itself hold spaces and parentheses, so fields are counted from the last
// closing parenthesis.
Result<StatFacts> read_stat(std::int64_t pid) {
  std::ifstream in(proc_path(pid, "stat"), std::ios::binary);
  if (!in) return fail(os_message(errno != 0 ? errno : ENOENT));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fail("unreadable process status");
  std::istringstream fields(text.substr(close + 1));
  StatFacts facts;
  std::string field;
  // Fields 3 to 22: the state first, the start time last.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3) facts.state = field.empty() ? '?' : field[0];
    if (number == 22) {
      const auto [end, error] =
          std::from_chars(field.data(), field.data() + field.size(), facts.start_time);
      if (error != std::errc() || end != field.data() + field.size()) {
        return fail("unreadable process start time");
      }
      return facts;
    }
  }
  return fail("unreadable process status");
}

// The link to the executable; `denied` tells whether we may not read it (another user's process).
Result<std::filesystem::path> read_executable(std::int64_t pid, bool* denied = nullptr) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(proc_path(pid, "exe"), error);
  if (error) {
    if (denied != nullptr) {
      *denied =
          error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    }
    return fail(error.message());
  }
  return target;
}

// The kernel marks the link of an executable whose file has been removed or replaced since the
// process started by appending this to the path.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Whether the process behind `pidfd` has ended (a pidfd reads as ready then).
bool has_ended(int pidfd, int timeout_ms) {
  pollfd ready{pidfd, POLLIN, 0};
  int result;
  do {
    result = ::poll(&ready, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

}  // namespace

bool same_executable_path(const std::filesystem::path& running,
                          const std::filesystem::path& expected) {
  if (running == expected) return true;
  const std::string& text = running.native();
  return text.ends_with(kDeletedSuffix) &&
         std::string_view(text).substr(0, text.size() - kDeletedSuffix.size()) == expected.native();
}

Result<ProcessIdentity> identify_process(std::int64_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::unexpected(stat.error());
  if (stat->state == 'Z' || stat->state == 'X') return fail(os_message(ESRCH));
  auto executable = read_executable(pid);
  if (!executable) return std::unexpected(executable.error());
  return ProcessIdentity{pid, stat->start_time, std::move(*executable), boot_stamp()};
}

std::string boot_stamp() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool is_this_boot(std::string_view recorded) {
  const std::string now = boot_stamp();
  // Without a boot ID to compare with, the record may well be of this boot.
  return now.empty() || recorded == now;
}

namespace {

// Where the system has no pidfds (a kernel before 5.3, a sandbox that refuses the call): the
// process is examined through /proc, and once more right before the signal, so that the signal
// can only reach another process if the ID was handed out again in the microseconds between.
Result<EndIfSameOutcome> end_unpinned_if_same(const ProcessIdentity& expected,
                                              std::chrono::milliseconds limit) {
  const auto same_process = [&]() -> Result<EndIfSameOutcome> {
    auto stat = read_stat(expected.pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return EndIfSameOutcome::kNotRunning;
    if (stat->start_time != expected.start_time) return EndIfSameOutcome::kStranger;
    bool denied = false;
    auto executable = read_executable(expected.pid, &denied);
    if (!executable) {
      if (denied) return EndIfSameOutcome::kInaccessible;
      return std::unexpected(executable.error());
    }
    if (!same_executable_path(*executable, expected.executable)) return EndIfSameOutcome::kStranger;
    return EndIfSameOutcome::kEnded;  // meaning: it is the same one
  };
  auto first = same_process();
  if (!first || *first != EndIfSameOutcome::kEnded) return first;
  auto again = same_process();
  if (!again || *again != EndIfSameOutcome::kEnded) return again;
  if (::kill(static_cast<pid_t>(expected.pid), SIGKILL) != 0) {
    if (errno == ESRCH) return EndIfSameOutcome::kNotRunning;
    return fail(os_message(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stat = read_stat(expected.pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' ||
        stat->start_time != expected.start_time) {
      return EndIfSameOutcome::kEnded;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail("the process did not end within " + std::to_string(limit.count()) + " ms");
}

}  // namespace

Result<EndIfSameOutcome> end_process_if_same(const ProcessIdentity& expected,
                                             std::chrono::milliseconds limit) {
  if (expected.pid <= 0) return EndIfSameOutcome::kNotRunning;
  // Pinned first: whatever /proc shows below belongs to this process as long as it has not
  // ended, and the signal can only reach this process.
  UniqueFd pidfd(open_pidfd(static_cast<pid_t>(expected.pid)));
  if (!pidfd) {
    if (errno == ESRCH) return EndIfSameOutcome::kNotRunning;
    if (errno == ENOSYS || errno == EPERM) return end_unpinned_if_same(expected, limit);
    return fail(os_message(errno));
  }
  auto stat = read_stat(expected.pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || has_ended(pidfd.get(), 0)) {
    return EndIfSameOutcome::kNotRunning;
  }
  if (stat->start_time != expected.start_time) return EndIfSameOutcome::kStranger;
  bool denied = false;
  auto executable = read_executable(expected.pid, &denied);
  // Another user's process does not show its executable: ours runs as us, so it is not ours.
  if (!executable) {
    if (has_ended(pidfd.get(), 0)) return EndIfSameOutcome::kNotRunning;
    if (denied) return EndIfSameOutcome::kInaccessible;
    return std::unexpected(executable.error());
  }
  if (has_ended(pidfd.get(), 0)) return EndIfSameOutcome::kNotRunning;
  if (!same_executable_path(*executable, expected.executable)) return EndIfSameOutcome::kStranger;

  // A server of ours leads a process group of its own, and what it started (a helper that may
  // hold the port) goes with it. While the server runs, a group of its ID is its own.
  if (::getpgid(static_cast<pid_t>(expected.pid)) == expected.pid && !has_ended(pidfd.get(), 0)) {
    (void)::killpg(static_cast<pid_t>(expected.pid), SIGKILL);
  }
  if (signal_pidfd(pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
    return fail(os_message(errno));
  }
  if (!has_ended(pidfd.get(), static_cast<int>(limit.count()))) {
    return fail("the process did not end within " + std::to_string(limit.count()) + " ms");
  }
  return EndIfSameOutcome::kEnded;
}

}  // namespace zivuzi::shell
