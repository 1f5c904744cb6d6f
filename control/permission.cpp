/*
 * Turns away commands from peers without may_command; other requests pass.
 */
#include "control/permission.hpp"

namespace zivuzi::control {

bool permitted(const Request& request, const shell::ControlPeer& peer) {
  if (std::holds_alternative<CommandRequest>(request)) return peer.may_command;
  return true;
}

}  // namespace zivuzi::control
