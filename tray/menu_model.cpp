#include "tray/menu_model.hpp"

#include <string>

namespace zivuzi::tray {
namespace {
shell::MenuEntry item(std::string_view id, std::string_view label, bool enabled) {
  return shell::MenuEntry{std::string(id), std::string(label), enabled, false, false, false};
}
shell::MenuEntry separator() { return shell::MenuEntry{{}, {}, false, true, false, false}; }
}  // namespace

std::vector<shell::MenuEntry> menu_entries(const shell::SignInStart& sign_in) {
  shell::MenuEntry start_at_sign_in =
      item(kStartAtSignInId, kStartAtSignInLabel, !sign_in.administrator_decides);
  start_at_sign_in.checkable = true;
  start_at_sign_in.checked = sign_in.on;
  return {
      item(kTitleId, kTitleLabel, false),
      item(kStatusId, kStatusStarting, false),
      separator(),
      item(kOpenZivuziId, kOpenZivuziLabel, true),
      item(kOpenDashboardId, kOpenDashboardLabel, true),
      item(kShowLogId, kShowLogLabel, true),
      separator(),
      item(kRestartServerId, kRestartServerLabel, true),
      item(kCheckUpdatesId, kCheckUpdatesLabel, true),
      std::move(start_at_sign_in),
      separator(),
      item(kQuitId, kQuitLabel, true),
  };
}

}  // namespace zivuzi::tray
