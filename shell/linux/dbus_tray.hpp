#pragma once
// The tray icon as Linux desktops show it: a StatusNotifierItem on the session bus whose menu is
// exported with the dbusmenu protocol. The item registers with the desktop's
// StatusNotifierWatcher when one is on the bus, and again each time one appears; without a
// watcher it simply waits.

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/app_shell.hpp"

namespace zivuzi::shell {

inline constexpr const char* kItemObjectPath = "/StatusNotifierItem";
inline constexpr const char* kMenuObjectPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Standard-error lines when the session has no tray host (GNOME's default session has none) and
// when one comes after all.
inline constexpr std::string_view kNoTrayHostText =
    "[zivuzi-shell] No tray icon can be shown: this desktop session has no tray host (nothing "
    "owns org.kde.StatusNotifierWatcher on the session bus). On GNOME, install the AppIndicator "
    "extension (package gnome-shell-extension-appindicator), turn it on in the Extensions app "
    "and sign in again; the icon appears as soon as a tray host runs.\n";
// How long a session may go without a tray host before kNoTrayHostText is said: at sign-in the
// panel often comes up a moment after the programs that start with the session.
inline constexpr unsigned kNoTrayHostGraceMs = 5000;
inline constexpr std::string_view kTrayHostFoundText =
    "[zivuzi-shell] A tray host is running now; the tray icon is shown.\n";

// The icon image as the item protocol carries it: 32-bit ARGB, each pixel's bytes in the order
// alpha, red, green, blue (network byte order).
std::vector<std::uint8_t> rgba_to_argb32_be(const RgbaImage& image);

class DbusTray {
 public:
  // Connects to the session bus, exports the item and its menu under a bus name of its own and
  // starts watching for a watcher. Must be called with `context` as the thread's default
  // context; method calls and the menu handler run there. Fails without a session bus.
  static Result<std::unique_ptr<DbusTray>> create(TraySpec spec, GMainContext* context);

  // A tray on no bus: it only answers the calls handed to answer_menu_call. For tests.
  static std::unique_ptr<DbusTray> detached(TraySpec spec, GMainContext* context);

  ~DbusTray();
  DbusTray(const DbusTray&) = delete;
  DbusTray& operator=(const DbusTray&) = delete;

  // The bus name the item is exported under.
  const std::string& bus_name() const { return bus_name_; }

  // The tray's connection to the session bus, which the notifications share; nullptr once
  // removed. Main thread.
  GDBusConnection* connection() const { return connection_; }

  // Replaces the label of the menu entry at `index` and tells the desktop. Main thread.
  Result<void> set_label(std::size_t index, std::string label);
  // Sets the check mark (toggle-state) of the checkable entry at `index`, or whether the entry
  // at `index` can be chosen, and tells the desktop when it changed. Main thread.
  Result<void> set_checked(std::size_t index, bool checked);
  Result<void> set_enabled(std::size_t index, bool enabled);

  // Replaces the tooltip's text and tells the desktop (NewToolTip); the item's title stays the
  // first tooltip. Main thread.
  Result<void> set_tooltip(std::string text);

  // Shows the picture of `state` and tells the desktop (NewIcon; NewStatus and NewAttentionIcon
  // when the item's Status changes: NeedsAttention for kAttention, Active otherwise). Main
  // thread.
  Result<void> set_state(TrayState state);
  TrayState state() const { return state_; }
  // The item's Status as the protocol names it.
  const char* status_name() const;

  // The answer to another process's call of the dbusmenu method `method` with `params`, whose
  // types the bus layer has already checked against the method's signature: the reply's value
  // (floating), or nullptr with `error` set. A click on an enabled entry reaches the menu
  // handler afterwards, from the loop of the tray's context, never inside the call.
  GVariant* answer_menu_call(std::string_view method, GVariant* params, GError** error);

  // Takes the item off the bus (name released, connection closed) so the desktop drops the
  // icon at once. Safe to call more than once.
  void remove();

 private:
  DbusTray() = default;

  struct Callbacks;
  friend struct Callbacks;

  bool known(std::int32_t id) const;
  void handle_event(std::int32_t id, const char* event);
  GVariant* icon_pixmaps(TrayState state) const;
  GVariant* layout_of(std::int32_t id, std::int32_t depth, const char* const* names) const;
  GVariant* properties_of(std::int32_t id, const char* const* names) const;
  void register_with_watcher(const char* owner);
  void tray_host_gone();
  void say_no_tray_host();
  void stop_no_host_timer();
  void emit(const char* path, const char* interface, const char* signal, GVariant* args);
  // Tells the desktop that the entry at `index` has new values of `property`.
  void tell_changed(std::size_t index, const char* property);
  // Lets the program bring the entries up to date before the menu shows; returns whether any
  // changed.
  bool menu_opening();

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  unsigned item_registration_ = 0;
  unsigned menu_registration_ = 0;
  unsigned watch_ = 0;
  bool said_no_host_ = false;
  GSource* no_host_timer_ = nullptr;
  std::string bus_name_;
  std::string item_id_;
  std::vector<MenuEntry> entries_;
  // The picture of each state, drawn to read on a light and a dark panel alike.
  struct Pixmap {
    std::vector<std::uint8_t> argb;
    int width = 0;
    int height = 0;
  };
  std::array<Pixmap, kTrayStateCount> pixmaps_;
  TrayState state_ = TrayState::kRunning;
  std::string title_;
  std::string tooltip_;
  MenuHandler on_menu_;
  std::function<void()> on_menu_opening_;
  std::uint32_t revision_ = 1;
};

}  // namespace zivuzi::shell
