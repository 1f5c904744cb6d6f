// A desktop's tray host for the tests: it owns org.kde.StatusNotifierWatcher on the session bus
// and takes the items that register with it, as a panel's tray does, writing each registered
// name as one line on standard output. It prints "ready" once it owns the name, and ends when
// its standard input ends (or the bus goes away).
//
// Usage: tray_host

#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

void method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
            GDBusMethodInvocation* invocation, gpointer) {
  const char* service = nullptr;
  g_variant_get(args, "(&s)", &service);
  std::printf("registered %s\n", service);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                   GError**, gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar buffer[256];
  gsize read = 0;
  const GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "tray_host: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&method, &property, nullptr, {}};
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, nullptr, nullptr, &error);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  if (outcome != 1) {
    std::fprintf(stderr, "tray_host: cannot own %s\n", kName);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, loop);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  g_object_unref(connection);
  return 0;
}
