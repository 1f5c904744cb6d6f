#pragma once
// Starting one bridge server with its log writer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "shell/child_process.hpp"
#include "zivuzi/child_slot.hpp"
#include "zivuzi/leftover.hpp"
#include "zivuzi/output_log.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server {

// The start of the standard-error line for a server that cannot be started; the error's text
// follows.
inline constexpr std::string_view kSpawnFailedPrefix = "[zivuzi-shell] Failed to spawn sidecar: ";
// The standard-error line (once per run) when the data directory cannot be made: its path and
// the system's reason follow.
inline constexpr std::string_view kDataDirFailedText =
    "[zivuzi-shell] The data folder {} cannot be made ({}): nothing is logged\n";

using SpawnFunction = std::function<Result<shell::SpawnedChild>(const shell::SpawnCommand&)>;

// Everything a start uses; the program passes the real ones, tests their own.
struct LaunchSettings {
  // The application data directory (app_data_dir()); the empty path for none.
  std::filesystem::path data_dir;
  // The log's folder, when it is not the data directory (the service's log directory).
  std::filesystem::path log_dir;
  // Our own executable's full path; the server is looked for beside it.
  std::filesystem::path executable;
  SpawnFunction spawn = shell::spawn_child;
  SystemClock clock = [] { return std::chrono::system_clock::now(); };
  // Receives the one line (line feed included) for a failed start.
  std::function<void(std::string_view)> write_error = write_to_standard_error;
  // Each of the supervision's own log lines (the time first) once more, as the service's journal
  // wants them; may be empty.
  std::function<void(std::string_view line)> echo_line;
  // Told the system's reason when the data directory cannot be made; may be empty.
  std::function<void(const std::string& reason)> data_dir_failed;
  std::uint16_t port = kZivuziPort;
  // Looking at and ending the server an earlier run left behind (leftover.hpp); the identity of
  // the server just started goes into the record for the next run.
  EndIfSame end_if_same = shell::end_process_if_same;
  Identify identify = shell::identify_process;

  static void write_to_standard_error(std::string_view line);
};

// The log's path as text, as the server and the user see it.
std::string log_path_text(const std::filesystem::path& data_dir);
// The log file of `settings`: in log_dir, else in data_dir.
std::filesystem::path log_file(const LaunchSettings& settings);

// Creates the data directory `dir` when it is missing, readable by the user only (mode 0700 on
// Linux); gives the system's error when it cannot be made. The empty path (no data directory)
// needs nothing.
std::error_code make_data_dir(const std::filesystem::path& dir);

// What one start left running, or why there is nothing.
struct LaunchResult {
  bool started = false;
  // Why nothing was started, as the user is told it; empty when started.
  std::string error;
  // Ends once the server's event queue has closed, right after telling `on_end`.
  std::thread log_writer;
};

// Creates the data directory when missing (mode 0700 on Linux; a failure goes to
// `data_dir_failed`, and the launch goes on), forms the configuration and log paths as text,
// ends a server that an earlier run left running (or, when that one cannot be ended, writes the
// reason to standard error and starts nothing), spawns the server beside `settings.executable`
// with MODE, PORT, CONFIG_PATH and the shell marker added to our environment, records its identity
// in the data directory for a later run, stores it in `slot` and starts the output log writer.
// Once the server's end is in the log (the child-process layer tells it at most about
// shell::kDrainAfterEnd after the process ended), the record is removed, when it still names this
// server, and `on_end` is told. When the server cannot be started it writes the one
// standard-error line. A slot that has been closed (the program is ending) takes no server: the
// new one is ended again at once. `before_spawn`, when given, runs once the way is clear, right
// before the spawn. Should the log writer's thread not start, the server is ended, its stream
// taken to its end and its record removed, and the exception passed on.
LaunchResult launch_server(const LaunchSettings& settings, ChildSlot& slot, EndSink on_end,
                           const std::function<void()>& before_spawn = nullptr);

}  // namespace zivuzi::server
