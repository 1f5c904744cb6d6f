#include "zivuzi/server_state.hpp"

#include <utility>

#include "common/format.hpp"

namespace zivuzi::server {

std::string end_description(const shell::Terminated& end) {
  if (end.signal) return format("signal {}", *end.signal);
  if (end.code) return format("exit code {}", *end.code);
  return "no exit code";
}

ServerState::ServerState(Outputs outputs, std::string log_path, std::string address)
    : outputs_(std::move(outputs)), log_path_(std::move(log_path)), address_(std::move(address)) {}

void ServerState::spawn_failed(std::string error) { spawn_error_ = std::move(error); }

void ServerState::report(ServerStatus status) {
  if (phase_ != Phase::kStarting) return;
  if (status == ServerStatus::kRunning) {
    phase_ = Phase::kRunning;
    outputs_.show_status(ServerStatus::kRunning);
  } else if (status == ServerStatus::kFailedToStart) {
    phase_ = Phase::kFailed;
    outputs_.show_status(ServerStatus::kFailedToStart);
    std::string text;
    if (spawn_error_) {
      text = format(kSpawnFailedText, *spawn_error_, log_path_);
    } else if (early_end_) {
      text = format(kEndedEarlyText, end_description(*early_end_), log_path_);
    } else {
      text = format(kNoAnswerText, address_, log_path_);
    }
    outputs_.notify({std::string(kNotStartedTitle), std::move(text)});
  }
}

void ServerState::ended(const shell::Terminated& end, bool ended_by_us) {
  if (ended_by_us) return;
  if (phase_ == Phase::kStarting) {
    // The monitor goes on asking until it gives up; its "Failed to start" then says why.
    early_end_ = end;
    return;
  }
  if (phase_ != Phase::kRunning) return;
  phase_ = Phase::kStopped;
  outputs_.show_status(ServerStatus::kStopped);
  outputs_.notify({std::string(kStoppedTitle), format(kStoppedText, end_description(end))});
}

}  // namespace zivuzi::server
