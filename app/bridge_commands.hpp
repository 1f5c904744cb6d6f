#pragma once
// The shell commands `--status` and `--restart-server`: clients of the control channel that ask
// the bridge that runs, the service's first, else the user's own copy's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/control_channel.hpp"

namespace zivuzi::app {

// Exit statuses, as the LSB has them for a service: running, not running, not permitted.
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusNotPermitted = 4;

inline constexpr std::string_view kNothingRunsText =
    "Neither the Kestrova Zivuzi service nor your own copy of Kestrova Zivuzi runs";
// The service is set to run on this machine, but does not.
inline constexpr std::string_view kServiceStoppedText = "Stopped";
inline constexpr std::string_view kRestartingText = "The bridge server is restarting";
// The bridge's own words follow.
inline constexpr std::string_view kNotPermittedText = "Not restarted: {}";
inline constexpr std::string_view kAskFailedText = "The bridge could not be asked: {}";

// Where the commands look, and what they know of this machine.
struct BridgeAddresses {
  shell::ControlEndpoint service;
  std::optional<shell::ControlEndpoint> own;
  bool service_enabled = false;
};

// The platform's addresses (shell/control_channel.hpp, shell/service_setup.hpp).
BridgeAddresses bridge_addresses();

// Prints the bridge's state in one line ("Running", "Failed to start: ...") through `print`,
// or kServiceStoppedText when the service is set to run but does not, or kNothingRunsText.
// Returns kStatusRunning when it is "Running", else kStatusNotRunning.
int status_command(const BridgeAddresses& addresses,
                   const std::function<void(const std::string&)>& print);

// Asks the bridge to restart its server, says what came of it, and returns kStatusRunning when
// it restarts, kStatusNotPermitted when this user may not ask, kStatusNotRunning when no bridge
// runs, and kStatusFailed when it could not be asked.
int restart_server_command(const BridgeAddresses& addresses,
                           const std::function<void(const std::string&)>& print);

}  // namespace zivuzi::app
