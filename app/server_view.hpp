#pragma once
// How the server's state reads, wherever it is shown: the tray's status line and picture, the
// service manager's status, and the control channel's state for windows and shell commands.

#include <optional>
#include <string>
#include <string_view>

#include "control/protocol.hpp"
#include "shell/tray_images.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::app {

// The status entry's text for `status`.
std::string_view status_text(server::ServerStatus status);

// The picture's part of a status: a server stopped or failed wants the user's attention.
control::Mark mark_of(server::ServerStatus status);
shell::TrayState tray_state_of(control::Mark mark);

// The state a window and --status are told.
control::BridgeState bridge_state(server::ServerStatus status, std::string reason,
                                  std::string log_path, std::optional<std::string> update);

}  // namespace zivuzi::app
