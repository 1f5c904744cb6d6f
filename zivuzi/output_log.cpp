#include "zivuzi/output_log.hpp"

#include <optional>
#include <variant>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "common/utf8.hpp"
#include "shell/shared_log.hpp"

namespace zivuzi::server {

namespace {

constexpr std::string_view kStderrPrefix = "[stderr] ";
constexpr std::string_view kErrorPrefix = "[error] ";
constexpr std::string_view kTerminatedPrefix = "[terminated] ";
constexpr std::string_view kEndPattern = "code={} signal={}";

std::string optional_text(const std::optional<std::int32_t>& value) {
  return value ? format("Some({})", *value) : std::string("None");
}

}  // namespace

std::string end_fields(const std::optional<shell::Terminated>& end) {
  if (!end) return format(kEndPattern, optional_text(std::nullopt), optional_text(std::nullopt));
  return format(kEndPattern, optional_text(end->code), optional_text(end->signal));
}

std::string event_text(const shell::ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, shell::StdoutLine>) {
          return decode_utf8_lossy(e.bytes);
        } else if constexpr (std::is_same_v<T, shell::StderrLine>) {
          return std::string(kStderrPrefix) + decode_utf8_lossy(e.bytes);
        } else if constexpr (std::is_same_v<T, shell::ProcessError>) {
          return std::string(kErrorPrefix) + e.message;
        } else {
          return std::string(kTerminatedPrefix) + end_fields(e);
        }
      },
      event);
}

std::string log_line(std::string_view time, std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string line;
  line.reserve(time.size() + trimmed.size() + 2);
  line.append(time);
  line.push_back(' ');
  line.append(trimmed);
  line.push_back('\n');
  return line;
}

void run_output_log(const std::string& log_path, shell::EventQueue& events,
                    const SystemClock& clock, const EndSink& on_end) {
  const std::filesystem::path path(std::u8string(log_path.begin(), log_path.end()));
  ServerEnd seen;
  {
    // Open for the server's whole run; the update cycle and the supervision write through the
    // same writer, so a rotation never comes between or inside their lines and ours.
    auto held = shell::SharedLog::at(path)->hold();
    while (auto event = events.pop()) {
      const auto when = clock();
      held.append(when, log_line(log_time(when), event_text(*event)));
      if (const auto* end = std::get_if<shell::Terminated>(&*event)) {
        seen.end = *end;
      } else if (const auto* line = std::get_if<shell::StderrLine>(&*event)) {
        // Only a line with something in it: a server's last words are rarely a blank line.
        std::string text = std::string(trim_unicode_whitespace(decode_utf8_lossy(line->bytes)));
        if (!text.empty()) seen.last_error_line = std::move(text);
      }
    }
  }
  if (on_end) on_end(seen);
}

std::thread start_output_log(std::string log_path, std::shared_ptr<shell::EventQueue> events,
                             SystemClock clock, EndSink on_end) {
  return std::thread([path = std::move(log_path), events = std::move(events),
                      clock = std::move(clock), on_end = std::move(on_end)] {
    try {
      run_output_log(path, *events, clock, on_end);
    } catch (...) {
      // Out of memory while forming a line; keep the server's output flowing regardless, and
      // still tell of the end.
      std::optional<shell::Terminated> end;
      while (auto event = events->pop()) {
        if (const auto* t = std::get_if<shell::Terminated>(&*event)) end = *t;
      }
      if (on_end) on_end({end, {}});
    }
  });
}

}  // namespace zivuzi::server
