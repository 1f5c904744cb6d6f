#include "app/server_view.hpp"

#include "tray/menu_model.hpp"

namespace zivuzi::app {

std::string_view status_text(server::ServerStatus status) {
  switch (status) {
    case server::ServerStatus::kStarting:
      return tray::kStatusStarting;
    case server::ServerStatus::kRunning:
      return tray::kStatusRunning;
    case server::ServerStatus::kStopped:
      return tray::kStatusStopped;
    case server::ServerStatus::kFailedToStart:
      break;
  }
  return tray::kStatusFailed;
}

control::Mark mark_of(server::ServerStatus status) {
  switch (status) {
    case server::ServerStatus::kStarting:
      return control::Mark::kStarting;
    case server::ServerStatus::kRunning:
      return control::Mark::kRunning;
    case server::ServerStatus::kStopped:
    case server::ServerStatus::kFailedToStart:
      break;
  }
  return control::Mark::kAttention;
}

shell::TrayState tray_state_of(control::Mark mark) {
  switch (mark) {
    case control::Mark::kStarting:
      return shell::TrayState::kStarting;
    case control::Mark::kRunning:
      return shell::TrayState::kRunning;
    case control::Mark::kAttention:
      break;
  }
  return shell::TrayState::kAttention;
}

control::BridgeState bridge_state(server::ServerStatus status, std::string reason,
                                  std::string log_path, std::optional<std::string> update) {
  return {std::string(status_text(status)), std::move(reason), mark_of(status), std::move(log_path),
          std::move(update)};
}

}  // namespace zivuzi::app
