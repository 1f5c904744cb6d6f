#pragma once
// Starting the bridge server once per run, with its log writer and status monitor.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/sleeper.hpp"
#include "shell/child_process.hpp"
#include "shell/http_client.hpp"
#include "zivuzi/child_slot.hpp"
#include "zivuzi/leftover.hpp"
#include "zivuzi/output_log.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server {

// The start of the standard-error line for a server that cannot be started; the error's text
// follows.
inline constexpr std::string_view kSpawnFailedPrefix = "[zivuzi-shell] Failed to spawn sidecar: ";

using SpawnFunction = std::function<Result<shell::SpawnedChild>(const shell::SpawnCommand&)>;

// Everything the launch uses; the program passes the real ones, tests their own.
struct LaunchSettings {
  // The application data directory (app_data_dir()); the empty path for none.
  std::filesystem::path data_dir;
  // Our own executable's full path; the server is looked for beside it.
  std::filesystem::path executable;
  SpawnFunction spawn = shell::spawn_child;
  StatusSink set_status;
  // Told the error's text when the server cannot be started, before set_status; may be empty.
  std::function<void(const std::string& error)> spawn_failed;
  // Told of the server's end, after the log's last line; may be empty.
  EndSink on_end;
  // Starts the update cycle; called by the status monitor on the way to "running".
  std::function<void()> start_update_cycle;
  shell::HttpClientFactory http_factory = shell::make_http_client;
  SystemClock clock = [] { return std::chrono::system_clock::now(); };
  Sleeper sleep = sleep_for;
  // Receives the one line (line feed included) for a failed start.
  std::function<void(std::string_view)> write_error = write_to_standard_error;
  std::uint16_t port = kZivuziPort;
  // Looking at and ending the server an earlier run left behind (leftover.hpp); the identity of
  // the server just started goes into the record for the next run.
  EndIfSame end_if_same = shell::end_process_if_same;
  Identify identify = shell::identify_process;

  static void write_to_standard_error(std::string_view line);
};

// What a launch leaves running. The program detaches both; a test joins them.
struct LaunchResult {
  bool started = false;
  std::thread log_writer;       // ends once the server's event queue closes
  std::jthread status_monitor;  // ends after it has reported a status
};

// Creates the data directory (failures ignored), forms the configuration and log paths as text,
// ends a server that an earlier run left running (or, when that one cannot be ended, writes the
// reason to standard error, reports kFailedToStart and launches nothing), spawns the server beside
// `settings.executable` with MODE, PORT, CONFIG_PATH and the shell marker added to our environment,
// stores its record in `slot`, and starts the output log writer and the status monitor, and records
// the server's identity in the data directory. When the server cannot be started it writes the one
// standard-error line and reports kFailedToStart; nothing else is started and nothing retried.
LaunchResult launch_server(const LaunchSettings& settings, ChildSlot& slot);

}  // namespace zivuzi::server
