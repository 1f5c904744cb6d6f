#pragma once
// What the platform says about the service role on this machine: where the service keeps its
// files, whether the machine is set to run it, and where a user's own copy can be reached.

#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "shell/control_channel.hpp"

namespace zivuzi::shell {

// The service's own folders: its data (config.json, the record, the installation id) and its
// log. Linux: $STATE_DIRECTORY and $LOGS_DIRECTORY as systemd sets them (the first path of each
// when it lists several), else /var/lib/kestrova-zivuzi and /var/log/kestrova-zivuzi. Windows:
// below the service account's or the machine's program data.
struct ServiceFolders {
  std::filesystem::path state;
  std::filesystem::path logs;
};
ServiceFolders service_folders();

// Whether this machine is set to run the service at start-up, whether it runs now or not
// (Linux: kestrova-zivuzi.service enabled for multi-user.target; Windows: the service installed
// with automatic start). While it is, a user's program starts no server of its own.
bool service_enabled();

// The endpoint of a user's own copy that owns its server, reachable by that user only: Linux a
// socket in $XDG_RUNTIME_DIR; Windows a pipe named for the user's session. Nothing when the
// platform has no private place for it.
std::optional<ControlEndpoint> own_control_endpoint();

// Listens at `endpoint` for the user who runs this program and nobody else (Linux: a folder and
// socket of mode 0700/0600, and the peer's user checked on each connection; Windows: a pipe
// whose access list holds that user only). Every peer it lets in may command: it is that user.
// A stale endpoint left by an earlier run is replaced; a live one fails.
Result<std::unique_ptr<ControlListener>> listen_own_control(const ControlEndpoint& endpoint);

}  // namespace zivuzi::shell
