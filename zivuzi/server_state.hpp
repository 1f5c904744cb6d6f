#pragma once
// What the user is told about the server during a run: the tray's status line ("Starting...",
// then "Running" or "Failed to start", and "Stopped" when a running server ends by itself) and
// the two notifications about it, each at most once per run.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/child_process.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server {

inline constexpr std::string_view kNotStartedTitle = "Server not started";
inline constexpr std::string_view kStoppedTitle = "Server stopped";

// Texts of the notifications; the last placeholder of each "not started" text is the log's path.
inline constexpr std::string_view kSpawnFailedText =
    "The printer server could not be started: {}. Its log is {}";
inline constexpr std::string_view kEndedEarlyText =
    "The printer server ended ({}) before it answered. Its log is {}";
inline constexpr std::string_view kNoAnswerText =
    "The printer server did not answer on {}. Its log is {}";
inline constexpr std::string_view kStoppedText =
    "The printer server ended ({}). Printers are offline until Kestrova Zivuzi is started again.";

struct ServerNotice {
  std::string title;
  std::string text;
};

// How a server's end reads in a notification: "exit code 3", "signal 9".
std::string end_description(const shell::Terminated& end);

// Decides what the status line shows and which notification goes out, from what the launch, the
// status monitor and the output log report. Not thread-safe: the program calls it on the main
// thread only, other threads hand their reports over.
class ServerState {
 public:
  struct Outputs {
    StatusSink show_status;
    std::function<void(ServerNotice)> notify;
  };

  // `log_path`: the log as the user finds it, named in "Server not started";
  // `address`: what the status monitor asks, named when the server never answered.
  ServerState(Outputs outputs, std::string log_path, std::string address);

  // The server could not be started; `error` is the launch's error text. A later
  // report(kFailedToStart) tells the user.
  void spawn_failed(std::string error);

  // A status from the launch or the status monitor. "Running" and "Failed to start" are reached
  // from "Starting..." only; "Failed to start" sends "Server not started" with the reason known
  // by then: the launch's error, the server's early end, or that it never answered.
  void report(ServerStatus status);

  // The server's process has ended (its last log line is written). When it ended by itself after
  // "Running", the status line reads "Stopped" and "Server stopped" goes out; when the program
  // ended it (`ended_by_us`: Quit, the end of the loop), nothing changes.
  void ended(const shell::Terminated& end, bool ended_by_us);

 private:
  enum class Phase { kStarting, kRunning, kFailed, kStopped };

  Outputs outputs_;
  std::string log_path_;
  std::string address_;
  Phase phase_ = Phase::kStarting;
  std::optional<std::string> spawn_error_;
  std::optional<shell::Terminated> early_end_;
};

}  // namespace zivuzi::server
