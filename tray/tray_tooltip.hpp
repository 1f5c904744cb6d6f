#pragma once
// The tray icon's tooltip, which tells at a glance how the server is: the program's name and the
// status entry's text, and the version of an update that waits for the user's go-ahead, each
// part joined by an en dash between spaces: "Kestrova Zivuzi – Running – Update 1.5.0 ready".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zivuzi::tray {

// What joins the parts of the tooltip: " – " (U+2013 with a space on each side).
inline constexpr std::string_view kTooltipJoin = " \u2013 ";
// The part for an update that waits for the go-ahead; the version fills it.
inline constexpr std::string_view kTooltipUpdateReady = "Update {} ready";

// The tooltip for the status entry's text `status` and the waiting update's version, if any.
std::string tooltip_text(std::string_view status, const std::optional<std::string>& waiting);

// Keeps the tooltip's parts and shows the text whenever it changes. Not thread-safe: the program
// changes it on the main thread, where the server's and the update cycle's reports arrive.
class TrayTooltip {
 public:
  explicit TrayTooltip(std::function<void(const std::string&)> show);

  void set_status(std::string_view status);
  // The version of the update that waits for the go-ahead, or nothing when none waits.
  void set_waiting_update(std::optional<std::string> version);

 private:
  void show_if_changed();

  std::function<void(const std::string&)> show_;
  std::string status_;
  std::optional<std::string> waiting_;
  std::string shown_;
};

}  // namespace zivuzi::tray
