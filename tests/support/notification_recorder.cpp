// A desktop notification service for the tests: it owns org.freedesktop.Notifications on the
// session bus and answers as a desktop's service does, but instead of drawing it records each
// message as one JSON line in a file. Lines on its standard input act as the user:
//   click <id>   the user clicks the message: ActionInvoked(id, "default"), NotificationClosed(id,
//   2) close <id>   the message expires: NotificationClosed(id, 1)
// It prints "ready" on standard output once it owns the name, and ends when its standard input
// ends.
//
// Usage: notification_recorder <record file> [--markup]

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks calls against this description before method runs, so the arguments can be unpacked
// without testing their types. A change here must be matched in the format strings.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// One instance lives in main and reaches both callbacks as their user data. They run from the same
// main loop, so the fields need no lock.
struct Recorder {
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
  std::FILE* record = nullptr;
  bool markup = false;
  // Highest id handed out. It is raised before use, so the first message gets 1 and 0 stays free
  // to mean "replaces nothing".
  guint32 last_id = 0;
};

std::string json_string(const char* text) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, UTF-8 bytes would be negative, fall below 0x20 and be
  // escaped.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += static_cast<char>(*c);
    } else if (*c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", *c);
      out += escaped;
    } else {
      out += static_cast<char>(*c);
    }
  }
  return out + "\"";
}

// One JSON line: id, sender, app_name, replaces_id, app_icon, summary, body, actions, the image's
// size and what its pixels hold, the desktop-entry hint (null without one), the timeout.
void record_notify(Recorder& r, guint32 id, const char* sender, GVariant* params) {
  const char *app_name, *app_icon, *summary, *body;
  guint32 replaces = 0;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The & strings point into params and are not freed. The iterator and the hints are owned here
  // and released below.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                &actions, &hints, &timeout);
  std::string line = "{\"id\": " + std::to_string(id) + ", \"sender\": " + json_string(sender) +
                     ", \"app_name\": " + json_string(app_name) +
                     ", \"replaces_id\": " + std::to_string(replaces) +
                     ", \"app_icon\": " + json_string(app_icon) +
                     ", \"summary\": " + json_string(summary) + ", \"body\": " + json_string(body) +
                     ", \"actions\": [";
  const char* action = nullptr;
  bool first = true;
  while (g_variant_iter_next(actions, "&s", &action)) {
    line += (first ? "" : ", ") + json_string(action);
    first = false;
  }
  g_variant_iter_free(actions);
  line += "], \"image\": ";
  // Null both when the hint is absent and when it has another type; the record shows null for
  // either.
  GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
  if (image != nullptr) {
    gint32 width, height, stride, bits, channels;
    gboolean alpha;
    GVariant* data = nullptr;
    g_variant_get(image, "(iiibii@ay)", &width, &height, &stride, &alpha, &bits, &channels, &data);
    gsize size = 0;
    const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(data, &size, 1));
    gsize opaque = 0;
    // Counts fully opaque pixels by the fourth byte of each group of four: 8 bytes are two pixels,
    // read at indexes 3 and 7. Without alpha the count stays 0.
    for (gsize i = 3; alpha && i < size; i += 4) opaque += bytes[i] == 255 ? 1 : 0;
    line += "{\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
            ", \"stride\": " + std::to_string(stride) +
            ", \"alpha\": " + (alpha ? "true" : "false") + ", \"bits\": " + std::to_string(bits) +
            ", \"channels\": " + std::to_string(channels) + ", \"bytes\": " + std::to_string(size) +
            ", \"opaque\": " + std::to_string(opaque) + "}";
    g_variant_unref(data);
    g_variant_unref(image);
  } else {
    line += "null";
  }
  const char* entry = nullptr;
  line += ", \"desktop_entry\": ";
  line += g_variant_lookup(hints, "desktop-entry", "&s", &entry) ? json_string(entry) : "null";
  line += ", \"timeout\": " + std::to_string(timeout) + "}\n";
  g_variant_unref(hints);
  std::fputs(line.c_str(), r.record);
  // Flushed before method replies, so a sender that has its reply can already read the line in the
  // file.
  std::fflush(r.record);
}

// The null destination broadcasts the signal. A fresh g_variant_new value is floating and is taken
// over by the call, so callers release nothing.
void emit(Recorder& r, const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(r.connection, nullptr, kPath, kName, signal, args, nullptr);
  g_dbus_connection_flush_sync(r.connection, nullptr, nullptr);
}

// Each branch answers the invocation exactly once, which also releases it. The last branch needs
// no name test: GetServerInformation is the one method of the interface left.
void method(GDBusConnection*, const char* sender, const char*, const char*, const char* name,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& r = *static_cast<Recorder*>(data);
  if (std::strcmp(name, "GetCapabilities") == 0) {
    const char* with_markup[] = {"actions", "body", "body-markup", nullptr};
    const char* plain[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", r.markup ? with_markup : plain));
  } else if (std::strcmp(name, "Notify") == 0) {
    // As a desktop's service does, a replacement keeps the id of the message it replaces.
    guint32 replaces = 0;
    g_variant_get_child(params, 1, "u", &replaces);
    // With last_id 3, replacing 2 keeps 2, while replacing 0 or the unknown 7 gives 4.
    const guint32 id = replaces != 0 && replaces <= r.last_id ? replaces : ++r.last_id;
    record_notify(r, id, sender, params);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (std::strcmp(name, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Reason 3 stands for a close by this call. The signal is sent for whatever id was asked, even
    // one never handed out.
    emit(r, "NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "recorder", "zivuzi-tests", "1", "1.2"));
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& r = *static_cast<Recorder*>(data);
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(r.loop);
    return G_SOURCE_REMOVE;
  }
  unsigned id = 0;
  // sscanf gives 1 only when the word and a number both match: "click 7" sets id to 7. Other lines
  // are skipped without a message.
  if (std::sscanf(line, "click %u", &id) == 1) {
    // The action goes first, because a client may forget the message once it hears that it closed.
    emit(r, "ActionInvoked", g_variant_new("(us)", id, "default"));
    emit(r, "NotificationClosed", g_variant_new("(uu)", id, 2u));
  } else if (std::sscanf(line, "close %u", &id) == 1) {
    emit(r, "NotificationClosed", g_variant_new("(uu)", id, 1u));
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: notification_recorder <record file> [--markup]\n");
    return 2;
  }
  Recorder r;
  r.markup = argc > 2 && std::strcmp(argv[2], "--markup") == 0;
  r.record = std::fopen(argv[1], "a");
  if (r.record == nullptr) return 1;
  GError* error = nullptr;
  r.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (r.connection == nullptr) {
    std::fprintf(stderr, "notification_recorder: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&method, nullptr, nullptr, {}};
  // Registered before the name is requested, so whoever sees the name on the bus finds the object
  // there too.
  g_dbus_connection_register_object(r.connection, kPath, info->interfaces[0], &vtable, &r, nullptr,
                                    &error);
  // Flag 4 means do not queue: if another service holds the name, the request is refused instead
  // of waiting in line for it.
  GVariant* reply = g_dbus_connection_call_sync(
      r.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &outcome);
  // 1 means this connection is now the primary owner. A failed call leaves 0, so it ends here as
  // well.
  if (outcome != 1) {
    std::fprintf(stderr, "notification_recorder: cannot own %s\n", kName);
    return 1;
  }
  g_variant_unref(reply);
  r.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &r);
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a parent waiting for "ready" would not see
  // it.
  std::fflush(stdout);
  g_main_loop_run(r.loop);
  g_io_channel_unref(input);
  g_dbus_node_info_unref(info);
  g_object_unref(r.connection);
  std::fclose(r.record);
  return 0;
}
