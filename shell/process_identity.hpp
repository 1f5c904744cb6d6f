#pragma once
// Telling one process from another that later got the same process ID, and ending a process only
// when it is still the one we knew.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::shell {

// What proves that a running process is a given one: its ID, when it started (Linux: the start
// time of /proc/<pid>/stat in clock ticks since boot; Windows: the creation time as a FILETIME),
// the full path of its executable, and the boot it ran in (boot_stamp(); empty when not known).
struct ProcessIdentity {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::filesystem::path executable;
  std::string boot{};

  bool operator==(const ProcessIdentity&) const = default;
};

// What tells this boot of the system from every other: the kernel's boot ID on Linux, the time of
// the boot on Windows.
std::string boot_stamp();
// Whether `recorded` (a boot_stamp() of some run) is this boot's.
bool is_this_boot(std::string_view recorded);

// The identity of the running process `pid` in this boot, or the system's error (it does not run,
// or it may not be examined).
Result<ProcessIdentity> identify_process(std::int64_t pid);

// Whether a running process's executable path `running` names the executable `expected`: the
// same path (on Windows without regard to case; on Linux also `expected` followed by
// " (deleted)", as the kernel shows an executable replaced on disk since the process started).
bool same_executable_path(const std::filesystem::path& running,
                          const std::filesystem::path& expected);

enum class EndIfSameOutcome {
  kNotRunning,    // no process has that ID now
  kStranger,      // a process runs under that ID, but it started at another time or from another
                  // executable: it is left alone
  kEnded,         // it was the same process; it was ended and is gone
  kInaccessible,  // a process runs under that ID that we may not even examine (another user's, a
                  // service's): ours runs as us, so it is not ours
};

// Ends the process `expected.pid` at once (SIGKILL; TerminateProcess with code 1) when it is
// still the process `expected` describes: same start time and same executable path
// (same_executable_path). The process is pinned while it is examined and ended
// (pidfd; process handle), so a process that gets the ID in between is never touched; where Linux
// has no pidfds, the process is examined again right before the signal. Then waits at most
// `limit` until it is gone. An error when it is the same process but cannot be ended or is not
// gone in time.
Result<EndIfSameOutcome> end_process_if_same(const ProcessIdentity& expected,
                                             std::chrono::milliseconds limit);

}  // namespace zivuzi::shell
