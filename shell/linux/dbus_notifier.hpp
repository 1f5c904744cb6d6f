#pragma once
// Notifications on Linux: the desktop's notification service, org.freedesktop.Notifications on
// the session bus, reached over the tray's own connection. Each message carries a "default"
// action (a click on it) when it has a click handler; the service's ActionInvoked signal brings
// the click back, NotificationClosed forgets it. A message of a kind replaces the last one of the
// same kind: it goes with the id the service gave that one as `replaces_id`, but only to that
// service: when another one answers at the name now (the service restarted), it starts afresh.
// Every message carries the "desktop-entry" hint.

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/notifier.hpp"

namespace zivuzi::shell {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// The application name the service shows with our messages.
inline constexpr const char* kNotifyAppName = "Kestrova Zivuzi";

class DbusNotifier : public Notifier, public std::enable_shared_from_this<DbusNotifier> {
 public:
  using ErrorWriter = std::function<void(std::string_view line)>;

  // Sends over `connection` (a reference is taken) from `context`, the main thread's, where the
  // replies, the signals and the click handlers run. The first failure's line goes to
  // `write_error` (standard error by default).
  static std::shared_ptr<DbusNotifier> create(GDBusConnection* connection, GMainContext* context,
                                              const RgbaImage& icon,
                                              ErrorWriter write_error = nullptr);
  ~DbusNotifier() override;

  void show(Notification notification) override;

 private:
  DbusNotifier() = default;
  struct Callbacks;
  friend struct Callbacks;

  void send(Notification notification);
  // Sends the Notify call, replacing the service's message `replaces` (0 for none): to the
  // service at the notifications name, or to the one of unique name `destination` that gave the
  // id; should that one not answer, the message goes afresh to the name.
  void notify(Notification notification, std::uint32_t replaces, const std::string& destination);
  // The name's owner is known (empty when there is none) for a message that replaces another.
  void owner_known(Notification notification, const std::string& owner);
  // The service `sender` that gave the replaced id did not take `notification`: it goes afresh.
  void service_gone(Notification notification, const std::string& sender);
  // Forgets every id that `sender` gave, and the clicks on its messages.
  void forget_service(std::string sender);
  void sent(GDBusMessage* reply, GError* error, std::function<void()> on_click,
            const std::string& kind);
  // Takes the service's answer to one Notify: remembers its id for its kind and its click.
  void shown(GDBusMessage* reply, GError* error, std::function<void()> on_click,
             const std::string& kind);
  void capabilities_known(GVariant* reply);
  void action_invoked(const char* sender, std::uint32_t id, std::string_view action);
  void closed(const char* sender, std::uint32_t id);
  void report(std::string text);
  GVariant* image_hint() const;

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  ErrorWriter write_error_;
  int icon_width_ = 0;
  int icon_height_ = 0;
  std::vector<std::uint8_t> icon_rgba_;
  unsigned action_subscription_ = 0;
  unsigned closed_subscription_ = 0;

  // Main thread only from here on.
  enum class Markup { kUnknown, kAsking, kYes, kNo };
  Markup markup_ = Markup::kUnknown;
  std::deque<Notification> waiting_;  // while the service's capabilities are asked
  // The clicks of the messages on screen, by the unique bus name of the service that showed each
  // and the id it gave: ids are the service's own, and another service gives the same ones.
  std::map<std::pair<std::string, std::uint32_t>, std::function<void()>> shown_;
  // The last message of each kind. While one is on its way the service has not yet given its id,
  // so the next of that kind waits for the answer; a newer one takes the waiting one's place.
  struct Kind {
    std::uint32_t id = 0;  // the service's id of the last one shown, 0 for none
    std::string sender;    // the service that gave it
    bool in_flight = false;
    std::optional<Notification> next;
  };
  std::map<std::string, Kind> kinds_;
  bool reported_ = false;
};

}  // namespace zivuzi::shell
