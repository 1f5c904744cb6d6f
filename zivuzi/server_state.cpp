#include "zivuzi/server_state.hpp"

#include <cstdlib>
#include <utility>

#include "common/format.hpp"
#include "common/plain_text.hpp"
#include "shell/http_client.hpp"

namespace zivuzi::server {

std::string end_description(const shell::Terminated& end) {
  // A signal takes precedence when both values are present.
  if (end.signal) return format("signal {}", *end.signal);
  if (end.code) return format("exit code {}", *end.code);
  return "no exit code";
}

std::string end_description(const std::optional<shell::Terminated>& end) {
  return end ? end_description(*end) : std::string("no exit code");
}

std::string failure_reason(const ServerReport& report) {
  if (report.kind != ServerReport::Kind::kStartFailed) return {};
  switch (report.failure) {
    case StartFailure::kSpawnFailed:
      break;
    case StartFailure::kEndedEarly:
      return format(kEndedEarlyReason, report.detail);
    case StartFailure::kNoAnswer:
      return std::string(kNoAnswerReason);
    case StartFailure::kErrorStatus:
      return format(kErrorStatusReason, report.detail);
    case StartFailure::kPortTaken:
      return format(kPortTakenReason, kZivuziPort);
  }
  return std::string(kSpawnFailedReason);
}

void ServerState::show(ServerStatus status, const std::string& reason) {
  if (outputs_.show_reason) outputs_.show_reason(reason);
  outputs_.show_status(status);
}

ServerState::ServerState(Outputs outputs, std::string log_path, std::string address)
    : outputs_(std::move(outputs)), log_path_(std::move(log_path)), address_(std::move(address)) {}

void ServerState::notify(std::string_view title, std::string text) {
  // Stops and failed starts draw on the same allowance: after a running report, a stop and one
  // failed start use up both notices, and further failures change only the status.
  if (notices_while_down_ >= kNoticesWhileDown) return;
  ++notices_while_down_;
  outputs_.notify(std::string(title), std::move(text));
}

void ServerState::handle(const ServerReport& report) {
  switch (report.kind) {
    case ServerReport::Kind::kStarting:
      // A retry after a failure keeps the failure on show; a restart the user asked for shows
      // that it is under way.
      if (report.asked) failure_shown_ = false;
      if (!failure_shown_) show(ServerStatus::kStarting, {});
      return;
    case ServerReport::Kind::kRunning:
      notices_while_down_ = 0;
      failure_shown_ = false;
      show(ServerStatus::kRunning, {});
      return;
    case ServerReport::Kind::kStopped:
      failure_shown_ = true;
      show(ServerStatus::kStopped, {});
      notify(kStoppedTitle, format(kStoppedText, report.detail));
      return;
    case ServerReport::Kind::kStartFailed:
      break;
  }
  failure_shown_ = true;
  show(ServerStatus::kFailedToStart, failure_reason(report));
  std::string text;
  switch (report.failure) {
    case StartFailure::kSpawnFailed:
      text = with_detail(kSpawnFailedText, report.detail);
      break;
    case StartFailure::kEndedEarly:
      text = with_detail(format(kEndedEarlyText, report.detail), report.last_line);
      break;
    case StartFailure::kNoAnswer:
      text = with_detail(kNoAnswerText, format(kNoAnswerDetail, address_));
      break;
    case StartFailure::kErrorStatus: {
      const int status = std::atoi(report.detail.c_str());
      text =
          with_detail(format(kErrorStatusText, report.detail),
                      format(kErrorStatusDetail, address_, status, shell::reason_phrase(status)));
      break;
    }
    case StartFailure::kPortTaken:
      // The server's own words when it ended for want of the port, else who holds it.
      text =
          with_detail(kPortTakenText, report.last_line.empty() ? format(kPortTakenDetail, address_)
                                                               : report.last_line);
      break;
  }
  if (report.log_exists) text += format(kLogText, log_path_);
  notify(kNotStartedTitle, std::move(text));
}

}  // namespace zivuzi::server
