/*
 * Composes the tooltip and passes it on only when it differs from the last text shown. Both
 * setters store their part first and then go through show_if_changed().
 */
#include "tray/tray_tooltip.hpp"

#include <utility>

#include "common/format.hpp"
#include "tray/menu_model.hpp"

namespace zivuzi::tray {

std::string tooltip_text(std::string_view status, const std::optional<std::string>& waiting) {
  std::string text(kTooltip);
  if (!status.empty()) {
    text += kTooltipJoin;
    text += status;
  }
  if (waiting) {
    text += kTooltipJoin;
    text += format(kTooltipUpdateReady, *waiting);
  }
  return text;
}

// Starts from the text build_tray() gives the icon, so an empty status with no waiting update
// causes no call.
TrayTooltip::TrayTooltip(std::function<void(const std::string&)> show)
    : show_(std::move(show)), shown_(kTooltip) {}

void TrayTooltip::set_status(std::string_view status) {
  status_ = status;
  show_if_changed();
}

void TrayTooltip::set_waiting_update(std::optional<std::string> version) {
  waiting_ = std::move(version);
  show_if_changed();
}

void TrayTooltip::show_if_changed() {
  std::string text = tooltip_text(status_, waiting_);
  if (text == shown_) return;
  shown_ = std::move(text);
  show_(shown_);
}

}  // namespace zivuzi::tray
