#pragma once
// What the user is told about the server: the tray's status line ("Starting...", "Running",
// "Failed to start", "Stopped") and the notifications, from what the supervisor reports.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/child_process.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server {

inline constexpr std::string_view kNotStartedTitle = "Server not started";
inline constexpr std::string_view kStoppedTitle = "Server stopped";

// Texts of the notifications: a first sentence that says what happened and what is done about
// it, then the technical detail on a line of its own (common/plain_text.hpp), then kLogText when
// the log exists.
inline constexpr std::string_view kSpawnFailedText =
    "The printer server could not be started; Kestrova Zivuzi keeps trying.";
inline constexpr std::string_view kEndedEarlyText =
    "The printer server stopped before it was ready ({}); Kestrova Zivuzi keeps trying.";
inline constexpr std::string_view kNoAnswerText =
    "The printer server does not answer; Kestrova Zivuzi keeps trying.";
inline constexpr std::string_view kNoAnswerDetail = "No answer from {}";
// The HTTP status of the server's last answer fills it.
inline constexpr std::string_view kErrorStatusText =
    "The printer server answers with an error (HTTP {}); Kestrova Zivuzi keeps trying.";
inline constexpr std::string_view kErrorStatusDetail = "{} answered {} {}";
inline constexpr std::string_view kPortTakenText =
    "Another program uses the printer server's port; close it, and Kestrova Zivuzi starts the "
    "server.";
inline constexpr std::string_view kPortTakenDetail = "Another program answers on {}";
inline constexpr std::string_view kLogText = "\nIts log: {}";
inline constexpr std::string_view kStoppedText =
    "The printer server ended ({}). Kestrova Zivuzi is starting it again.";
// How a server that was ended for not answering ended, in kStoppedText.
inline constexpr std::string_view kHungDescription = "it stopped answering";
// At most this many notifications while the server has not been "Running" in between, so that a
// crash loop does not notify at every attempt.
inline constexpr int kNoticesWhileDown = 2;

// How a server's end reads in a notification: "exit code 3", "signal 9".
std::string end_description(const shell::Terminated& end);
std::string end_description(const std::optional<shell::Terminated>& end);

// Why a start did not come up.
enum class StartFailure {
  kSpawnFailed,  // nothing was started; `detail` is the error
  kEndedEarly,   // it ended before it answered; `detail` is how, `last_line` its last words
  kNoAnswer,     // it ran but never answered
  kErrorStatus,  // it ran but answered only with an error; `detail` is the last answer's status
  kPortTaken,    // another program answered on the port before ours ran
};

// One step of the server's life as the supervisor reports it.
struct ServerReport {
  enum class Kind { kStarting, kRunning, kStartFailed, kStopped };
  Kind kind = Kind::kStarting;
  StartFailure failure = StartFailure::kSpawnFailed;  // kStartFailed
  std::string detail;      // kStartFailed: see StartFailure; kStopped: how it ended
  std::string last_line;   // kStartFailed with kEndedEarly: the server's last standard-error line
  bool log_exists = true;  // kStartFailed: whether there is a log to point at
  bool asked = false;      // kStarting: a start the user asked for (a restart)
};

// Why a start failed, in plain words for a status line ("Failed to start: " and the reason).
inline constexpr std::string_view kSpawnFailedReason = "the printer server could not be started";
inline constexpr std::string_view kEndedEarlyReason =
    "the printer server stopped before it was ready ({})";
inline constexpr std::string_view kNoAnswerReason = "the printer server does not answer";
inline constexpr std::string_view kErrorStatusReason =
    "the printer server answers with an error (HTTP {})";
inline constexpr std::string_view kPortTakenReason = "another program uses port {}";

// The reason of a kStartFailed report; empty for the other kinds.
std::string failure_reason(const ServerReport& report);

// Decides what the status line shows and which notification goes out. Not thread-safe: the
// program calls it on the main thread only; the supervisor hands its reports over.
//
// A failure stays on show while the supervisor tries again: once "Failed to start" or "Stopped"
// has been shown, the starts that follow leave it there until one of them answers ("Running").
// "Starting..." is shown only for the first start of a run and for a start the user asked for.
class ServerState {
 public:
  struct Outputs {
    StatusSink show_status;
    std::function<void(std::string title, std::string text)> notify;
    // Told, right before each show_status, why it is shown: failure_reason() for "Failed to
    // start", empty otherwise. May be empty.
    std::function<void(const std::string& reason)> show_reason = {};
  };

  // `log_path`: the log as the user finds it, named in "Server not started";
  // `address`: what the probe asks, named when the server never answered.
  ServerState(Outputs outputs, std::string log_path, std::string address);

  void handle(const ServerReport& report);

 private:
  void notify(std::string_view title, std::string text);
  void show(ServerStatus status, const std::string& reason);

  Outputs outputs_;
  std::string log_path_;
  std::string address_;
  int notices_while_down_ = 0;
  // A failure is on show and no start has answered since.
  bool failure_shown_ = false;
};

}  // namespace zivuzi::server
