#include "shell/linux/dbus_notifier.hpp"

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "shell/linux/glib_app_shell.hpp"

namespace zivuzi::shell {
namespace {

// Sent as the key of the click action and compared again in action_invoked(), so both uses must
// share this string.
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultClickLabel = "Open";
constexpr const char* kBodyMarkup = "body-markup";

void write_to_standard_error(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Copies the text out, so the caller still owns the error and has to free it.
std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ... was not provided" reads
  // better without its first part.
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Services that read markup in the body would take an error text such as "<unknown status
// code>" for a tag.
std::string escaped(const std::string& text) {
  // GLib allocates the escaped text, so it is copied into a std::string and then released.
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string copy = escaped;
  g_free(escaped);
  return copy;
}

// Keeps the notifier across an asynchronous call: a message on its way is not dropped.
struct Pending {
  std::shared_ptr<DbusNotifier> notifier;
  std::function<void()> on_click;
  std::string kind;
  // A message that replaces another goes to the service that gave the replaced id, by its unique
  // name: `destination`, and the message itself (without its click) to send afresh should that
  // service be gone.
  std::string destination;
  std::optional<Notification> afresh;
};

// Keeps a message that replaces an earlier one while the service's name is asked.
struct Replacing {
  std::shared_ptr<DbusNotifier> notifier;
  Notification notification;
};

}  // namespace

// The GDBus entry points. Signal subscriptions hold the notifier itself as user data and are
// removed before it goes; replies hold a reference.
struct DbusNotifier::Callbacks {
  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    if (pending->afresh &&
        (reply == nullptr || g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR)) {
      pending->afresh->on_click = std::move(pending->on_click);
      pending->notifier->service_gone(std::move(*pending->afresh), pending->destination);
    } else {
      pending->notifier->sent(reply, error, std::move(pending->on_click), pending->kind);
    }
    if (reply != nullptr) g_object_unref(reply);
    if (error != nullptr) g_error_free(error);
  }

  static void on_owner_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Replacing> replacing(static_cast<Replacing*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // No owner (the service is gone, to be started again by the message): no id holds.
    std::string owner;
    if (reply != nullptr) {
      const char* name = nullptr;
      g_variant_get(reply, "(&s)", &name);
      owner = name;
      g_variant_unref(reply);
    }
    replacing->notifier->owner_known(std::move(replacing->notification), owner);
  }

  static void on_capabilities_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // The error is not asked for: a failed call gives a null reply, which capabilities_known()
    // accepts.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    pending->notifier->capabilities_known(reply);
    if (reply != nullptr) g_variant_unref(reply);
  }

  static void on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* signal, GVariant* params, gpointer data) {
    auto& self = *static_cast<DbusNotifier*>(data);
    // The type is checked before unpacking because g_variant_get needs a format that fits the
    // value. The action string is borrowed from params and lasts for this call.
    if (std::strcmp(signal, "ActionInvoked") == 0 &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      self.action_invoked(sender, id, action);
    } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      g_variant_get(params, "(uu)", &id, nullptr);
      self.closed(sender, id);
    }
  }
};

std::shared_ptr<DbusNotifier> DbusNotifier::create(GDBusConnection* connection,
                                                   GMainContext* context, const RgbaImage& icon,
                                                   ErrorWriter write_error) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<DbusNotifier> notifier(new DbusNotifier());
  notifier->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  notifier->context_ = g_main_context_ref(context);
  notifier->write_error_ = write_error ? std::move(write_error) : write_to_standard_error;
  // Keeps the icon only when the buffer holds exactly four bytes per pixel, so 32 by 32 needs 4096
  // bytes. Otherwise icon_rgba_ stays empty and image_hint() adds no picture.
  if (icon.width > 0 && icon.height > 0 &&
      icon.pixels.size() == std::size_t{icon.width} * icon.height * 4) {
    notifier->icon_width_ = static_cast<int>(icon.width);
    notifier->icon_height_ = static_cast<int>(icon.height);
    notifier->icon_rgba_ = icon.pixels;
  }
  // The subscriptions deliver to the context that is the thread's default now.
  ThreadDefaultContext as_default(context);
  for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
    const unsigned id = g_dbus_connection_signal_subscribe(
        connection, kNotificationsName, kNotificationsInterface, member, kNotificationsPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::on_signal, notifier.get(), nullptr);
    (std::strcmp(member, "ActionInvoked") == 0 ? notifier->action_subscription_
                                               : notifier->closed_subscription_) = id;
  }
  return notifier;
}

// Unsubscribes while the connection is still held, since the subscriptions carry a bare pointer to
// this object.
DbusNotifier::~DbusNotifier() {
  if (action_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, action_subscription_);
  }
  if (closed_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, closed_subscription_);
  }
  g_object_unref(connection_);
  g_main_context_unref(context_);
}

// Needs the object to be owned by a shared_ptr, as create() returns it, because of
// shared_from_this().
void DbusNotifier::show(Notification notification) {
  // The message in flight keeps the notifier, so a caller may drop it right after.
  run_in(context_, [self = shared_from_this(), notification = std::move(notification)]() mutable {
    self->send(std::move(notification));
  });
}

void DbusNotifier::send(Notification notification) {
  // Whether the body may hold markup is asked once, before the first message.
  if (markup_ == Markup::kUnknown || markup_ == Markup::kAsking) {
    waiting_.push_back(std::move(notification));
    if (markup_ == Markup::kAsking) return;
    markup_ = Markup::kAsking;
    ThreadDefaultContext as_default(context_);
    g_dbus_connection_call(
        connection_, kNotificationsName, kNotificationsPath, kNotificationsInterface,
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &Callbacks::on_capabilities_reply, new Pending{shared_from_this(), {}, {}, {}, {}});
    return;
  }

  if (!notification.kind.empty()) {
    Kind& kind = kinds_[notification.kind];
    if (kind.in_flight) {
      kind.next = std::move(notification);
      return;
    }
    kind.in_flight = true;
    if (kind.id != 0) {
      // The id is the service's that gave it. Should the service have restarted since (or
      // another taken its place), the same number may now stand for another program's message:
      // which service answers at the name is asked first.
      ThreadDefaultContext as_default(context_);
      g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner",
                             g_variant_new("(s)", kNotificationsName), G_VARIANT_TYPE("(s)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Callbacks::on_owner_reply,
                             new Replacing{shared_from_this(), std::move(notification)});
      return;
    }
  }
  notify(std::move(notification), 0, {});
}

void DbusNotifier::owner_known(Notification notification, const std::string& owner) {
  Kind& kind = kinds_[notification.kind];
  if (kind.sender != owner) forget_service(kind.sender);
  // The message goes to that owner by its unique name, not to the name it may have left since.
  if (kind.id == 0 || owner.empty()) return notify(std::move(notification), 0, {});
  notify(std::move(notification), kind.id, owner);
}

void DbusNotifier::service_gone(Notification notification, const std::string& sender) {
  forget_service(sender);
  notify(std::move(notification), 0, {});
}

void DbusNotifier::forget_service(std::string sender) {
  for (auto& [name, kind] : kinds_) {
    if (kind.sender == sender) {
      kind.id = 0;
      kind.sender.clear();
    }
  }
  std::erase_if(shown_, [&sender](const auto& entry) { return entry.first.first == sender; });
}

void DbusNotifier::notify(Notification notification, std::uint32_t replaces,
                          const std::string& destination) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (notification.on_click) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(
        &actions, "s",
        notification.click_label.empty() ? kDefaultClickLabel : notification.click_label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (GVariant* image = image_hint()) g_variant_builder_add(&hints, "{sv}", "image-data", image);
  const std::string desktop_entry(kDesktopEntry);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry.c_str()));
  const std::string body = markup_ == Markup::kYes ? escaped(notification.text) : notification.text;
  GDBusMessage* message =
      g_dbus_message_new_method_call(destination.empty() ? kNotificationsName : destination.c_str(),
                                     kNotificationsPath, kNotificationsInterface, "Notify");
  g_dbus_message_set_body(
      message, g_variant_new("(susssasa{sv}i)", kNotifyAppName, replaces, "",
                             notification.title.c_str(), body.c_str(), &actions, &hints, -1));
  std::optional<Notification> afresh;
  if (!destination.empty()) {
    afresh = notification;
    afresh->on_click = nullptr;
  }
  ThreadDefaultContext as_default(context_);
  g_dbus_connection_send_message_with_reply(
      connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
      &Callbacks::on_notify_reply,
      new Pending{shared_from_this(), std::move(notification.on_click),
                  std::move(notification.kind), destination, std::move(afresh)});
  g_object_unref(message);
}

void DbusNotifier::capabilities_known(GVariant* reply) {
  // Without an answer the service is taken to show plain text; the messages then say so if it
  // is missing altogether.
  markup_ = Markup::kNo;
  if (reply != nullptr) {
    const char** capabilities = nullptr;
    // The array belongs to us but its strings point into the reply, so g_free on the array is
    // enough.
    g_variant_get(reply, "(^a&s)", &capabilities);
    for (const char** c = capabilities; c != nullptr && *c != nullptr; ++c) {
      if (std::strcmp(*c, kBodyMarkup) == 0) markup_ = Markup::kYes;
    }
    g_free(capabilities);
  }
  // markup_ is settled before this loop, so send() passes the messages on in order of arrival
  // instead of queueing them here again. Two of one kind still go one after the other.
  std::deque<Notification> waiting;
  waiting.swap(waiting_);
  for (Notification& notification : waiting) send(std::move(notification));
}

// Ends one Notify, failed or not. shown() has to run first: it stores the id that the next message
// of the kind will replace.
void DbusNotifier::sent(GDBusMessage* reply, GError* error, std::function<void()> on_click,
                        const std::string& kind) {
  shown(reply, error, std::move(on_click), kind);
  if (kind.empty()) return;
  // The next message of this kind went waiting for this answer.
  Kind& state = kinds_[kind];
  state.in_flight = false;
  // The slot is emptied before send(), which finds the same Kind and marks it in flight again.
  if (std::optional<Notification> next = std::exchange(state.next, std::nullopt)) {
    send(std::move(*next));
  }
}

void DbusNotifier::shown(GDBusMessage* reply, GError* error, std::function<void()> on_click,
                         const std::string& kind) {
  if (reply == nullptr) return report(error_text(error));
  GError* remote = nullptr;
  if (g_dbus_message_to_gerror(reply, &remote)) {
    report(error_text(remote));
    g_error_free(remote);
    return;
  }
  GVariant* body = g_dbus_message_get_body(reply);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    return report("the notification service answered Notify with no id");
  }
  guint32 id = 0;
  g_variant_get(body, "(u)", &id);
  const char* sender_name = g_dbus_message_get_sender(reply);
  const std::string sender = sender_name != nullptr ? sender_name : "";
  // Another service than the one before answers: the ids that one gave mean nothing here, and
  // its clicks can no longer come.
  std::set<std::string> others;
  for (const auto& [name, state] : kinds_) {
    if (!state.sender.empty() && state.sender != sender) others.insert(state.sender);
  }
  for (const auto& [key, entry] : shown_) {
    if (key.first != sender) others.insert(key.first);
  }
  for (const std::string& other : others) forget_service(other);
  if (!kind.empty()) {
    Kind& state = kinds_[kind];
    state.id = id;
    state.sender = sender;
  }
  // A replacement keeps the id: the click of the message it replaced is gone with it.
  if (!on_click) {
    shown_.erase({sender, id});
    return;
  }
  shown_[{sender, id}] = std::move(on_click);
}

void DbusNotifier::action_invoked(const char* sender, std::uint32_t id, std::string_view action) {
  // Only the service that showed the message can report a click on it.
  if (sender == nullptr || action != kDefaultAction) return;
  auto found = shown_.find({sender, id});
  if (found == shown_.end()) return;
  std::function<void()> on_click = std::move(found->second);
  shown_.erase(found);
  if (on_click) on_click();
}

void DbusNotifier::closed(const char* sender, std::uint32_t id) {
  if (sender == nullptr) return;
  // A closed message is not replaced: the next of its kind is a new one.
  for (auto& [name, kind] : kinds_) {
    if (kind.id == id && kind.sender == sender) kind.id = 0;
  }
  shown_.erase({sender, id});
}

// Reports the first failure only, so a missing service does not add a line for each message.
void DbusNotifier::report(std::string text) {
  if (reported_) return;
  reported_ = true;
  write_error_(std::string(kNotifyFailedPrefix) + text + "\n");
}

GVariant* DbusNotifier::image_hint() const {
  if (icon_rgba_.empty()) return nullptr;
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_rgba_.data(),
                                              icon_rgba_.size(), sizeof(guint8));
  // The fields are width, height, bytes per row, alpha, bits per sample, channels and pixels. A 32
  // pixel wide icon has 128 bytes per row.
  return g_variant_new("(iiibii@ay)", icon_width_, icon_height_, icon_width_ * 4, TRUE, 8, 4,
                       bytes);
}

Result<std::shared_ptr<Notifier>> make_notifier(AppShell& shell, const RgbaImage& icon) {
  GMainContext* context = main_context_of(shell);
  // The reference received here is dropped on both paths, as create() takes its own.
  GDBusConnection* connection = tray_connection_of(shell);
  if (context == nullptr || connection == nullptr) {
    if (connection != nullptr) g_object_unref(connection);
    return fail("there is no tray on a session bus to send notifications from");
  }
  auto notifier = DbusNotifier::create(connection, context, icon);
  g_object_unref(connection);
  return std::shared_ptr<Notifier>(std::move(notifier));
}

}  // namespace zivuzi::shell
