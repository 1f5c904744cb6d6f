#pragma once
// Desktop notifications: a short message with a title that the desktop shows for a while beside
// the tray, and that the user may click. One implementation per platform (the notification
// service on the session bus on Linux, the tray icon's balloon on Windows).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_shell.hpp"

namespace zivuzi::shell {

struct Notification {
  std::string title;
  std::string text;
  // Called on the main thread when the user clicks the notification; may be empty.
  std::function<void()> on_click;
  // What a click does, for desktops that draw it as a button ("Open" when empty).
  std::string click_label;
  // Messages of the same non-empty kind replace each other: the newest takes the place of the
  // one still on screen, so repeated news leaves one message. Empty: it replaces nothing.
  std::string kind;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `notification` with the product's icon. Callable from any thread and never waits for
  // the desktop: the request is handed to the main thread and sent from there. A desktop without
  // a notification service, or any error, is said once per run on standard error; nothing else
  // happens.
  virtual void show(Notification notification) = 0;
};

// The desktop entry the messages belong to, so that desktops group them and show the program's
// name and icon with them.
inline constexpr std::string_view kDesktopEntry = "com.kestrova.zivuzi";

// The standard-error line for the first failed notification; the error's text follows.
inline constexpr std::string_view kNotifyFailedPrefix = "[zivuzi-shell] Notifications are off: ";

// The notifier that goes with `shell`'s tray, showing `icon` (8-bit straight-alpha RGBA) beside
// its messages. Main thread, after create_tray(). Fails when `shell` has no tray.
Result<std::shared_ptr<Notifier>> make_notifier(AppShell& shell, const RgbaImage& icon);

}  // namespace zivuzi::shell
