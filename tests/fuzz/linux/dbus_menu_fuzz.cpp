// Fuzz target: the tray menu's dbusmenu methods as another process calls them. The input's first
// byte picks the method; the rest is the body of the call in D-Bus's wire format, read by GDBus's
// own message parser and checked against the method's argument types, as the bus layer does
// before it hands a call over. Every call must be answered with a reply of the method's reply
// type or with an error, and a click may only ever choose an enabled entry of the menu.
// (The body is not read with GVariant's reader for serialised data: GLib 2.74's asserts on some
// untrusted input, and no outside input ever reaches it in the program.)
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/linux/dbus_tray.hpp"

namespace {

struct Method {
  const char* name;
  const char* arguments;
  const char* example;  // arguments of that type in GVariant's text form
  const char* reply;
};

constexpr Method kMethods[] = {
    {"GetLayout", "(iias)", "(0, -1, @as [])", "(u(ia{sv}av))"},
    {"GetGroupProperties", "(aias)", "(@ai [], @as [])", "(a(ia{sv}))"},
    {"GetProperty", "(is)", "(0, 'label')", "(v)"},
    {"Event", "(isvu)", "(0, 'clicked', <0>, @u 0)", "()"},
    {"EventGroup", "(a(isvu))", "(@a(isvu) [],)", "(ai)"},
    {"AboutToShow", "(i)", "(0,)", "(b)"},
    {"AboutToShowGroup", "(ai)", "(@ai [],)", "(aiai)"},
    {"NoSuchMethod", "()", "()", "()"},
};

std::vector<std::string> chosen;

zivuzi::shell::DbusTray& tray() {
  static const std::unique_ptr<zivuzi::shell::DbusTray> instance = [] {
    zivuzi::shell::TraySpec spec;
    spec.tooltip = "Zivuzi";
    spec.menu = {{"status", "Starting", false, false},
                 {"open", "Open", true, false},
                 {"", "", false, true},
                 {"quit", "Quit", true, false}};
    spec.on_menu = [](std::string_view id) { chosen.emplace_back(id); };
    return zivuzi::shell::DbusTray::detached(std::move(spec), g_main_context_default());
  }();
  return *instance;
}

// The call's message with `body` as its body, as GDBus reads it off the connection; nullptr when
// GDBus refuses the message or the body does not have the method's argument types.
GVariant* received_arguments(const Method& method, const std::uint8_t* body, std::size_t size) {
  // A message of this method with example arguments gives the header.
  GDBusMessage* call =
      g_dbus_message_new_method_call(":1.7", "/MenuBar", "com.canonical.dbusmenu", method.name);
  g_dbus_message_set_byte_order(call, G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  const GVariantType* type = G_VARIANT_TYPE(method.arguments);
  if (!g_variant_type_equal(type, G_VARIANT_TYPE_UNIT)) {
    g_dbus_message_set_body(call, g_variant_parse(type, method.example, nullptr, nullptr, nullptr));
  }
  gsize length = 0;
  guchar* blob = g_dbus_message_to_blob(call, &length, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  g_object_unref(call);
  if (blob == nullptr) std::abort();
  // Bytes 4..7 hold the body's length; the header is everything before the body.
  const std::uint32_t old_body = std::uint32_t{blob[4]} | std::uint32_t{blob[5]} << 8 |
                                 std::uint32_t{blob[6]} << 16 | std::uint32_t{blob[7]} << 24;
  std::vector<guchar> message(blob, blob + (length - old_body));
  g_free(blob);
  const auto body_length = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<guchar>(body_length >> (8 * i));
  message.insert(message.end(), body, body + size);

  GDBusMessage* received = g_dbus_message_new_from_blob(message.data(), message.size(),
                                                        G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  if (received == nullptr) return nullptr;
  GVariant* arguments = g_dbus_message_get_body(received);
  if (arguments == nullptr) arguments = g_variant_new("()");
  g_variant_ref_sink(arguments);
  g_object_unref(received);
  if (!g_variant_is_of_type(arguments, type)) {
    g_variant_unref(arguments);
    return nullptr;
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Method& method = kMethods[data[0] % std::size(kMethods)];
  GVariant* params = received_arguments(method, data + 1, size - 1);
  if (params == nullptr) return 0;

  chosen.clear();
  GError* error = nullptr;
  GVariant* reply = tray().answer_menu_call(method.name, params, &error);
  if ((reply == nullptr) == (error == nullptr)) std::abort();
  if (reply != nullptr) {
    g_variant_ref_sink(reply);
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(method.reply))) std::abort();
    g_variant_unref(reply);
  } else {
    if (error->message == nullptr || *error->message == '\0') std::abort();
    g_error_free(error);
  }
  // Clicks reach the handler from the loop, after the call.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  for (const std::string& id : chosen) {
    if (id != "open" && id != "quit") std::abort();
  }
  g_variant_unref(params);
  return 0;
}
