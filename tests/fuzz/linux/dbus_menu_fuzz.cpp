// Fuzz target: the tray menu's dbusmenu methods as another process calls them. The input's first
// byte picks the method; the rest is read as that method's arguments in GVariant's serialised
// form and brought to normal form, as the bus layer hands over checked arguments. Every call
// must be answered with a reply of the method's reply type or with an error, and a click may
// only ever choose an enabled entry of the menu.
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
  const char* reply;
};

constexpr Method kMethods[] = {
    {"GetLayout", "(iias)", "(u(ia{sv}av))"}, {"GetGroupProperties", "(aias)", "(a(ia{sv}))"},
    {"GetProperty", "(is)", "(v)"},           {"Event", "(isvu)", "()"},
    {"EventGroup", "(a(isvu))", "(ai)"},      {"AboutToShow", "(i)", "(b)"},
    {"AboutToShowGroup", "(ai)", "(aiai)"},   {"NoSuchMethod", "()", "()"},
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Method& method = kMethods[data[0] % std::size(kMethods)];
  GVariant* raw = g_variant_new_from_data(G_VARIANT_TYPE(method.arguments), data + 1, size - 1,
                                          FALSE, nullptr, nullptr);
  GVariant* params = g_variant_get_normal_form(raw);
  g_variant_unref(g_variant_ref_sink(raw));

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
