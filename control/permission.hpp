#pragma once
// Who may have what done through the control channel.

#include "control/protocol.hpp"
#include "shell/control_channel.hpp"

namespace zivuzi::control {

// Reading (hello, state, watch) is for every peer; a command only for a peer that the operating
// system says may command. Nothing the peer sends has a say.
bool permitted(const Request& request, const shell::ControlPeer& peer);

}  // namespace zivuzi::control
