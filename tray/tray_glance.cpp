/*
 * Both setters store their part and end in the same comparison with shown_, so show_ runs only
 * when the combined picture differs.
 */
#include "tray/tray_glance.hpp"

#include <utility>

namespace zivuzi::tray {

shell::TrayState glance_state(shell::TrayState server, bool update_waiting) {
  if (server == shell::TrayState::kRunning && update_waiting) return shell::TrayState::kUpdate;
  return server;
}

TrayGlance::TrayGlance(std::function<void(shell::TrayState)> show) : show_(std::move(show)) {}

void TrayGlance::set_server(shell::TrayState server) {
  server_ = server;
  show_if_changed();
}

void TrayGlance::set_update_waiting(bool waiting) {
  update_waiting_ = waiting;
  show_if_changed();
}

void TrayGlance::show_if_changed() {
  const shell::TrayState state = glance_state(server_, update_waiting_);
  // An update that begins to wait during kStarting stops here; the later kRunning then shows
  // kUpdate.
  if (state == shown_) return;
  shown_ = state;
  show_(state);
}

}  // namespace zivuzi::tray
