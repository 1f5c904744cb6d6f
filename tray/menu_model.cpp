/*
 * Builds the menu as plain data in display order; MenuHandler later tells entries apart by id,
 * while build_tray() finds the status entry by position.
 */
#include "tray/menu_model.hpp"

#include <string>

namespace zivuzi::tray {
namespace {
shell::MenuEntry item(std::string_view id, std::string_view label, bool enabled) {
  return shell::MenuEntry{std::string(id), std::string(label), enabled, false};
}
shell::MenuEntry separator() { return shell::MenuEntry{{}, {}, false, true}; }
}  // namespace

// The title at 0 puts the status at kStatusIndex; an entry inserted above it would make
// build_tray() return the wrong handle.
std::vector<shell::MenuEntry> menu_entries() {
  return {
      item(kTitleId, kTitleLabel, false),
      item(kStatusId, kStatusStarting, false),
      separator(),
      item(kOpenZivuziId, kOpenZivuziLabel, true),
      item(kOpenDashboardId, kOpenDashboardLabel, true),
      separator(),
      item(kCheckUpdatesId, kCheckUpdatesLabel, true),
      item(kQuitId, kQuitLabel, true),
  };
}

}  // namespace zivuzi::tray
