#pragma once
// The output log: every event of the server's output stream as one line of zivuzi.log.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/child_process.hpp"

namespace zivuzi::server {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// The text of one event before trimming: a stdout line decoded as UTF-8 (invalid sequences
// become U+FFFD), "[stderr] " and a decoded stderr line, "[error] " and the message, or
// "[terminated] code=Some(n) signal=None" and the like.
std::string event_text(const shell::ServerEvent& event);

// How an end reads in the log: "code=Some(0) signal=None"; both None when it is not known.
std::string end_fields(const std::optional<shell::Terminated>& end);

// A whole log line: `time`, one space, `text` without Unicode white space at either end, and a
// line feed.
std::string log_line(std::string_view time, std::string_view text);

// What the log writer saw of a server's end.
struct ServerEnd {
  // How it ended; absent when the child-process layer could not tell (its error is logged).
  std::optional<shell::Terminated> end;
  // The last line the server wrote on standard error, decoded and trimmed; empty for none.
  std::string last_error_line;
};

// Told once, when the server's event stream has closed: its end (the stream's last event, which
// the child-process layer sends at most about shell::kDrainAfterEnd after the process ended) is
// in the log, or dropped with the file.
using EndSink = std::function<void(const ServerEnd& end)>;

// Runs the writer until the queue closes: writes each event as one line, stamped with `clock`,
// through the process's writer of the log at `log_path` (UTF-8 text; shell/shared_log.hpp), which
// keeps the file open meanwhile. When the file cannot be opened every event is still taken and
// dropped, so the server never blocks on its output. Write errors lose that line only. Once the
// stream closes, `on_end` (when given) learns how the process ended and its last standard-error
// line; nothing else is reported to anyone.
void run_output_log(const std::string& log_path, shell::EventQueue& events,
                    const SystemClock& clock, const EndSink& on_end = nullptr);

// Starts run_output_log on a thread of its own; it ends by itself once the queue closes.
std::thread start_output_log(std::string log_path, std::shared_ptr<shell::EventQueue> events,
                             SystemClock clock, EndSink on_end = nullptr);

}  // namespace zivuzi::server
