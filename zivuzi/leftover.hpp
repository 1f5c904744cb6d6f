#pragma once
// Ending a server that an earlier run of the program left behind, before a new one is launched.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/process_identity.hpp"
#include "zivuzi/output_log.hpp"

namespace zivuzi::server {

// The log line (after the time) naming a leftover that was ended: process ID and executable
// follow.
inline constexpr std::string_view kLeftoverEndedText =
    "[zivuzi-shell] Ended a server left running by an earlier run: process ";
// The start of the standard-error line when a leftover still runs and cannot be ended; the
// reason follows.
inline constexpr std::string_view kLeftoverBlocksText =
    "[zivuzi-shell] Not starting the server: a server left running by an earlier run cannot be "
    "ended: ";
// Why nothing was launched, as the user is told it (the reason follows).
inline constexpr std::string_view kLeftoverBlocksReason =
    "a server left running by an earlier run cannot be ended: ";
// How long an ended leftover may take to be gone.
inline constexpr std::chrono::milliseconds kLeftoverGoneWait{5000};

using EndIfSame = std::function<Result<shell::EndIfSameOutcome>(const shell::ProcessIdentity&,
                                                                std::chrono::milliseconds)>;
using Identify = std::function<Result<shell::ProcessIdentity>(std::int64_t)>;

struct LeftoverCheck {
  std::filesystem::path record_file;
  // The server we are about to launch: only a recorded server started from this executable is
  // ours to end.
  std::filesystem::path server_program;
  std::filesystem::path log_file;
  EndIfSame end_if_same = shell::end_process_if_same;
  Identify identify = shell::identify_process;
  SystemClock clock = [] { return std::chrono::system_clock::now(); };
  // Whether a recorded boot is this one: a record of another boot names a process long gone.
  std::function<bool(std::string_view)> is_this_boot = shell::is_this_boot;
};

// Reads the record of the server an earlier run started. When that very server still runs (same
// process ID, start time and executable, which must be `server_program`), ends it and writes one
// line naming it to the log. A record of a process that has ended, or whose ID now belongs to
// another process (one we may not even examine included: ours runs as us), is dropped without
// touching anything; so is one of another boot, once the process it names is seen not to run as
// recorded (a boot told by the clock may be misjudged after the clock was corrected). Fails, with
// the reason as text and the record kept, when the recorded server still runs and cannot be ended,
// or still runs from another folder (another installation's server is not ours to end): then no
// server must be launched, as it would meet the old one on the port.
Result<void> end_leftover_server(const LeftoverCheck& check);

}  // namespace zivuzi::server
