#include "app/bridge_commands.hpp"

#include <memory>

#include "common/format.hpp"
#include "control/control_client.hpp"
#include "shell/service_setup.hpp"
#include "tray/menu_model.hpp"

namespace zivuzi::app {
namespace {

// The service's bridge, else the user's own; nothing (with the last reason) when neither answers.
Result<std::unique_ptr<control::ControlClient>> reach(const BridgeAddresses& addresses) {
  auto client = control::ControlClient::connect(addresses.service, control::kAnswerTime);
  if (client || client.error().kind != ErrorKind::kUnreachable || !addresses.own) return client;
  return control::ControlClient::connect(*addresses.own, control::kAnswerTime);
}

// What to say when nothing answers.
std::string nobody_text(const BridgeAddresses& addresses) {
  return std::string(addresses.service_enabled ? kServiceStoppedText : kNothingRunsText);
}

}  // namespace

BridgeAddresses bridge_addresses() {
  return {shell::service_control_endpoint(), shell::own_control_endpoint(),
          shell::service_enabled()};
}

int status_command(const BridgeAddresses& addresses,
                   const std::function<void(const std::string&)>& print) {
  auto client = reach(addresses);
  if (!client) {
    print(client.error().kind == ErrorKind::kUnreachable
              ? nobody_text(addresses)
              : format(kAskFailedText, client.error().message));
    return kStatusNotRunning;
  }
  auto state = (*client)->state();
  if (!state) {
    print(format(kAskFailedText, state.error().message));
    return kStatusNotRunning;
  }
  print(control::status_line(*state));
  return state->status == tray::kStatusRunning ? kStatusRunning : kStatusNotRunning;
}

int restart_server_command(const BridgeAddresses& addresses,
                           const std::function<void(const std::string&)>& print) {
  auto client = reach(addresses);
  if (!client) {
    if (client.error().kind == ErrorKind::kUnreachable) {
      print(nobody_text(addresses));
      return kStatusNotRunning;
    }
    print(format(kAskFailedText, client.error().message));
    return kStatusFailed;
  }
  auto outcome = (*client)->command(control::Command::kRestart);
  if (!outcome) {
    print(format(kAskFailedText, outcome.error().message));
    return kStatusFailed;
  }
  if (outcome->done) {
    print(std::string(kRestartingText));
    return kStatusRunning;
  }
  print(outcome->code == control::kErrorRefused ? format(kNotPermittedText, outcome->text)
                                                : format(kAskFailedText, outcome->text));
  return outcome->code == control::kErrorRefused ? kStatusNotPermitted : kStatusFailed;
}

}  // namespace zivuzi::app
