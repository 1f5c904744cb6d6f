/*
 * Turns the system's light-theme setting into a taskbar theme, and a state and theme into one
 * picture, returned by reference into the caller's set, which must outlive it.
 */
#include "shell/tray_images.hpp"

namespace zivuzi::shell {

TaskbarTheme taskbar_theme(std::optional<std::uint32_t> system_uses_light_theme) {
  // An empty optional never equals 1, so a missing setting gives dark.
  return system_uses_light_theme == 1u ? TaskbarTheme::kLight : TaskbarTheme::kDark;
}

const RgbaImage& image_for(const TrayImages& images, TaskbarTheme theme) {
  return theme == TaskbarTheme::kLight ? images.on_light : images.on_dark;
}

const RgbaImage& image_for(const TrayStateImages& images, TaskbarTheme theme, TrayState state) {
  return image_for(images[state], theme);
}

std::string_view tray_state_suffix(TrayState state) {
  switch (state) {
    case TrayState::kStarting:
      return "starting";
    case TrayState::kAttention:
      return "attention";
    case TrayState::kUpdate:
      return "update";
    case TrayState::kRunning:
      break;
  }
  // Reached for kRunning and for a value outside the enumeration.
  return {};
}

}  // namespace zivuzi::shell
