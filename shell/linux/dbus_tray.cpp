/*
 * Puts an icon with a menu in the desktop's tray by exporting two objects on a bus connection of
 * its own: the item, whose properties give picture, status and tooltip, and the menu, which
 * answers layout, property and event calls. detached fills the state from a TraySpec; create then
 * connects, registers both objects, takes the bus name and begins to watch for the tray host, to
 * which the icon is announced whenever it appears. The setters store a value and emit a signal,
 * and hosts read it back through Callbacks. Menu clicks travel the other way, as events posted to
 * the main context. remove undoes the bus part, after which connection_ is null and the setters
 * fail.
 */
#include "shell/linux/dbus_tray.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/format.hpp"
#include "shell/linux/glib_app_shell.hpp"

namespace zivuzi::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Each property listed here needs a branch of the same type in Callbacks::item_property. All are
// read only, so the vtable has no setter.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// GDBus checks the arguments of incoming calls against these signatures before it hands them on.
// The format strings in answer_menu_call rely on that, so a changed type here needs the same
// change there.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Sets apart several trays of one process: detached raises it first, so the first tray gets number
// 1.
std::atomic<unsigned> tray_counter{0};

// Takes ownership of `error` and frees it, so the caller must not use it afterwards; null gives a
// general text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Whether a caller that asked for the properties `names` gets `name`. In the menu protocol an
// empty list asks for all of them, hence true for a null or empty one; {"label"} lets only "label"
// through.
bool wanted(const char* const* names, const char* name) {
  if (names == nullptr || names[0] == nullptr) return true;
  for (const char* const* n = names; *n != nullptr; ++n) {
    if (std::strcmp(*n, name) == 0) return true;
  }
  return false;
}

// The element type is named because an empty array has no child to take it from. The result is
// floating: the call it is passed to or returned through takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The name of the program's icon in the hicolor theme, where the Debian package installs it.
constexpr std::string_view kThemeIconName = "com.kestrova.zivuzi";

// kThemeIconName when a hicolor theme in the data folders (XDG_DATA_HOME, XDG_DATA_DIRS) holds
// the icon, so that panels draw it from the theme, sharp at their own size and scale; otherwise
// empty. A copy without the package offers only its image: some panels draw a name that no theme
// holds as a broken icon instead of falling back to the image.
std::string installed_icon_name() {
  // The user's own folder comes first, then the shared ones. A relative path in any of the
  // variables is skipped, and a relative or unset XDG_DATA_HOME falls back to the folder under
  // HOME.
  std::vector<std::filesystem::path> data_dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    data_dirs.emplace_back(data_home);
  } else if (home != nullptr && home[0] == '/') {
    data_dirs.push_back(std::filesystem::path(home) / ".local/share");
  }
  const char* listed = std::getenv("XDG_DATA_DIRS");
  std::string_view rest =
      listed != nullptr && listed[0] != '\0' ? listed : "/usr/local/share:/usr/share";
  // Cuts the list at its colons: "/a:rel::/b" adds /a and /b, while "rel" and the empty piece fail
  // the test for a leading slash. The last piece has no colon, which empties `rest` and ends the
  // loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) data_dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  const std::string file = std::string(kThemeIconName) + ".png";
  for (const auto& dir : data_dirs) {
    std::error_code error;
    // Each folder in here stands for one size, and the icon in any of them will do. A data folder
    // without a hicolor theme sets `error`, and the loop is skipped.
    std::filesystem::directory_iterator size(dir / "icons/hicolor", error);
    for (; !error && size != std::filesystem::directory_iterator(); size.increment(error)) {
      // Kept apart from `error`, so that a size folder without the icon does not end the walk
      // through the others.
      std::error_code missing;
      if (std::filesystem::is_regular_file(size->path() / "apps" / file, missing)) {
        return std::string(kThemeIconName);
      }
    }
  }
  return {};
}

}  // namespace

// Turns RGBA bytes into the alpha-first order that the item's pixmaps use, for example 10, 20, 30,
// 255 into 255, 10, 20, 30. Both buffers have the same length; bytes at the end that do not fill a
// whole pixel stay zero.
std::vector<std::uint8_t> rgba_to_argb32_be(const RgbaImage& image) {
  std::vector<std::uint8_t> out(image.pixels.size());
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 3];
    out[i + 1] = image.pixels[i];
    out[i + 2] = image.pixels[i + 1];
    out[i + 3] = image.pixels[i + 2];
  }
  return out;
}

// The GDBus entry points; `user_data` is the tray, which unregisters them before it goes.
struct DbusTray::Callbacks {
  static DbusTray& tray(gpointer data) { return *static_cast<DbusTray*>(data); }

  // Reads the tray's fields afresh on each request, which is why a setter only has to store its
  // value and emit a signal. A null return must come with `error` set.
  static GVariant* item_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError** error, gpointer data) {
    const DbusTray& self = tray(data);
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(self.item_id_.c_str());
    if (n == "Title") return g_variant_new_string(self.title_.c_str());
    if (n == "Status") return g_variant_new_string(self.status_name());
    if (n == "WindowId") return g_variant_new_int32(0);
    // The theme holds the running picture only: the marked ones come as pixmaps, which a panel
    // draws when the name is empty.
    if (n == "IconName") {
      // The theme is searched at each read, so an icon installed while the program runs is found
      // the next time. The temporary string lives until the end of the statement, and GLib copies
      // the text.
      return g_variant_new_string(self.state_ == TrayState::kRunning ? installed_icon_name().c_str()
                                                                     : "");
    }
    if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "IconPixmap") return self.icon_pixmaps(self.state_);
    // Panels that draw NeedsAttention with the attention picture get the same one.
    if (n == "AttentionIconPixmap") return self.icon_pixmaps(TrayState::kAttention);
    if (n == "OverlayIconPixmap") return empty_pixmaps();
    // The whole line is the tooltip's title, as on Windows; its body stays empty.
    if (n == "ToolTip") {
      // The fields are icon name, pictures, title and body; "@" takes the ready-made empty array
      // as it is.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self.tooltip_.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (n == "Menu") return g_variant_new_object_path(kMenuObjectPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", name);
    return nullptr;
  }

  // Clicks on the icon itself do nothing: the desktop opens the menu (ItemIsMenu).
  static void item_method(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // An empty reply is still sent, or the caller would wait until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError** error, gpointer) {
    const std::string_view n(name);
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", name);
    return nullptr;
  }

  static void menu_method(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
    // answer_menu_call gives either a reply or an error, and the invocation takes over whichever
    // it is, so nothing is freed here.
    GError* error = nullptr;
    GVariant* reply = tray(data).answer_menu_call(method, params, &error);
    if (reply == nullptr) {
      g_dbus_method_invocation_take_error(invocation, error);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  // Runs again for each new owner of the watcher's name, so the icon comes back when the desktop's
  // panel restarts.
  static void watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    tray(data).register_with_watcher(owner);
  }

  // GLib also calls this at the start when nobody owns the name, and when the connection closes,
  // with a null connection; so tray_host_gone must do without one.
  static void watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    tray(data).tray_host_gone();
  }
};

namespace {

// Returns null so that a caller can set the error and leave in one statement.
GVariant* unknown_id(GError** error, gint32 id) {
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item with id %d", id);
  return nullptr;
}

}  // namespace

// Returns a floating reply tuple, or null with `error` set; menu_method relies on exactly one of
// the two. The unpacked strings are borrowed from `params` and must not be kept after the call.
GVariant* DbusTray::answer_menu_call(std::string_view m, GVariant* params, GError** error) {
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    const char** names = nullptr;
    // "^a&s" allocates only the array and borrows its strings from `params`, so g_free is enough,
    // and only after the last use of `names`.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
    // Not every tray host announces the opening with AboutToShow; each one asks for the whole
    // layout before it draws the menu.
    if (parent == 0) (void)menu_opening();
    // Built after menu_opening, so that the changes made by its handler are in the layout and
    // `revision_` below is the number that belongs to it.
    GVariant* layout = layout_of(parent, depth, names);
    g_free(names);
    if (layout == nullptr) return unknown_id(error, parent);
    return g_variant_new("(u@(ia{sv}av))", revision_, layout);
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    const char** names = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    // An id that is not in the menu is left out of the answer and does not fail the whole call.
    while (g_variant_iter_next(ids, "i", &id)) {
      if (GVariant* props = properties_of(id, names)) {
        g_variant_builder_add(&out, "(i@a{sv})", id, props);
      }
    }
    g_variant_iter_free(ids);
    g_free(names);
    return g_variant_new("(a(ia{sv}))", &out);
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // A list of one name lets properties_of do the filtering; an entry that lacks the property
    // then gives an empty dictionary.
    const char* only[] = {name, nullptr};
    GVariant* props = properties_of(id, only);
    if (props == nullptr) return unknown_id(error, id);
    // The lookup returns a reference of its own, so `value` outlives the dictionary. `props` is
    // still floating and has to be sunk before the unref can free it.
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    // The id exists but has no such property, such as "label" on a separator.
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Item %d has no property %s", id,
                  name);
      return nullptr;
    }
    // The wrapping variant takes its own reference to `value`, so ours is dropped below.
    GVariant* reply = g_variant_new("(@v)", g_variant_new_variant(value));
    g_variant_unref(value);
    return reply;
  }
  if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // The null pointers skip the event's data and timestamp, which are not used.
    g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return unknown_id(error, id);
    handle_event(id, event);
    return g_variant_new("()");
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    // One bad id does not stop the rest: in a menu of three entries, events for 1 and 99 handle
    // the first and return 99 among the errors.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (known(id)) {
        handle_event(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    return g_variant_new("(ai)", &errors);
  }
  if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return unknown_id(error, id);
    // Only the root has children, so only its opening runs the handler. True tells the host to
    // fetch the layout again before it draws.
    const bool changed = id == 0 && menu_opening();
    return g_variant_new("(b)", changed ? TRUE : FALSE);
  }
  if (m == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids go to the errors. A known id is listed as an update only if it is the root and
      // its handler changed something; the others appear in neither list.
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (id == 0 && menu_opening()) {
        g_variant_builder_add(&updates, "i", id);
      }
    }
    g_variant_iter_free(ids);
    return g_variant_new("(aiai)", &updates, &errors);
  }
  // A string_view need not end in a null byte, which "%s" requires, hence the copy.
  const std::string method(m);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method %s",
              method.c_str());
  return nullptr;
}

// Menu item ids on the bus: 0 is the root, entry i of the menu is i + 1.
bool DbusTray::known(std::int32_t id) const {
  // The size itself is a valid id because ids run one ahead of the indexes: three entries allow 0
  // to 3, while -1 and 4 are unknown.
  return id >= 0 && static_cast<std::size_t>(id) <= entries_.size();
}

// The caller must have checked `id` with known, since the entry is indexed without a further test.
// Events other than "clicked" are ignored, as are those on the root.
void DbusTray::handle_event(std::int32_t id, const char* event) {
  if (id == 0 || std::strcmp(event, "clicked") != 0) return;
  // Bus id 1 is entries_[0]. The handler gets the entry's own `id` from the TraySpec, not the bus
  // id.
  const MenuEntry& entry = entries_[static_cast<std::size_t>(id) - 1];
  // The host may still show an older menu, so a click on an entry disabled in the meantime is
  // dropped here.
  if (entry.separator || !entry.enabled || !on_menu_) return;
  // Called after the method's reply is on its way, from the main loop, never inside the call.
  run_in(context_, [handler = on_menu_, menu_id = entry.id] { handler(menu_id); });
}

// A state whose picture was missing or malformed in the TraySpec has an empty pixmap and gives an
// empty list; otherwise the list holds one picture in its single size.
GVariant* DbusTray::icon_pixmaps(TrayState state) const {
  const Pixmap& shown = pixmaps_[static_cast<std::size_t>(state)];
  if (shown.argb.empty()) return empty_pixmaps();
  // GLib copies the bytes, so the reply does not depend on pixmaps_ afterwards.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, shown.argb.data(),
                                              shown.argb.size(), sizeof(guint8));
  GVariant* pixmap = g_variant_new("(ii@ay)", shown.width, shown.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

// Returns a floating dictionary, or null for an unknown id. A property that does not apply to the
// entry is left out even when asked for, so the dictionary can be empty.
GVariant* DbusTray::properties_of(std::int32_t id, const char* const* names) const {
  if (!known(id)) return nullptr;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    // Tells the host that the root has entries below it; the root has no other property.
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
  }
  const MenuEntry& entry = entries_[static_cast<std::size_t>(id) - 1];
  if (entry.separator) {
    if (wanted(names, "type")) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    }
  } else {
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    }
    // A check item in the protocol's own terms, so that every tray host draws the mark.
    if (entry.checkable && wanted(names, "toggle-type")) {
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    }
    // The mark is a number in the protocol: 1 for checked, 0 for unchecked.
    if (entry.checkable && wanted(names, "toggle-state")) {
      g_variant_builder_add(&props, "{sv}", "toggle-state",
                            g_variant_new_int32(entry.checked ? 1 : 0));
    }
  }
  if (wanted(names, "visible")) {
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds the node (id, properties, children), or returns null for an unknown id. The recursion
// ends after one level, as only id 0 has children.
GVariant* DbusTray::layout_of(std::int32_t id, std::int32_t depth, const char* const* names) const {
  GVariant* props = properties_of(id, names);
  if (props == nullptr) return nullptr;
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth 0 gives the root alone, 1 the root with its entries. An entry asked for by its own id
  // has an empty child list at any depth.
  if (id == 0 && depth != 0) {
    // A negative depth asks for every level; the caller may send any number, even the lowest.
    const std::int32_t child_depth = depth < 0 ? -1 : depth - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // Never null: i + 1 runs from 1 to the number of entries, all of them known ids.
      GVariant* child = layout_of(static_cast<std::int32_t>(i + 1), child_depth, names);
      g_variant_builder_add(&children, "v", child);
    }
  }
  return g_variant_new("(i@a{sv}av)", id, props, &children);
}

// Takes over the floating `args` in either case. Without a connection nobody else would free them,
// so they are sunk and released here.
void DbusTray::emit(const char* path, const char* interface, const char* signal, GVariant* args) {
  if (connection_ == nullptr) {
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, args, nullptr);
}

// Unlike the two setters below, this one does not compare with the old value: each successful call
// raises `revision_` and is signalled.
Result<void> DbusTray::set_label(std::size_t index, std::string label) {
  if (connection_ == nullptr) return fail("the tray has been removed");
  if (index >= entries_.size() || entries_[index].separator) return fail("no such menu entry");
  entries_[index].label = std::move(label);
  tell_changed(index, "label");
  return {};
}

// An unchanged mark returns early and leaves `revision_` alone, so menu_opening does not report a
// change for it. The new value must be stored before tell_changed, which reads it back from the
// entry.
Result<void> DbusTray::set_checked(std::size_t index, bool checked) {
  if (connection_ == nullptr) return fail("the tray has been removed");
  if (index >= entries_.size() || !entries_[index].checkable) return fail("no such check entry");
  if (entries_[index].checked == checked) return {};
  entries_[index].checked = checked;
  tell_changed(index, "toggle-state");
  return {};
}

// Besides how the entry is drawn, this decides whether handle_event accepts a click on it.
Result<void> DbusTray::set_enabled(std::size_t index, bool enabled) {
  if (connection_ == nullptr) return fail("the tray has been removed");
  if (index >= entries_.size() || entries_[index].separator) return fail("no such menu entry");
  if (entries_[index].enabled == enabled) return {};
  entries_[index].enabled = enabled;
  tell_changed(index, "enabled");
  return {};
}

// Announces one changed property of an entry twice: with its new value, and as a new layout under
// the root. `property` must be one that properties_of gives for this entry, or the first signal
// carries no value. For index 2 the id sent is 3.
void DbusTray::tell_changed(std::size_t index, const char* property) {
  const auto id = static_cast<std::int32_t>(index + 1);
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  const char* only[] = {property, nullptr};
  g_variant_builder_add(&updated, "(i@a{sv})", id, properties_of(id, only));
  // Nothing is ever removed, but the signal's signature needs this list, so an empty one goes
  // along.
  GVariantBuilder removed;
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  emit(kMenuObjectPath, kMenuInterface, "ItemsPropertiesUpdated",
       g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  // Raised before the signal, which thus carries the number that the next GetLayout returns: from
  // 7, both say 8.
  ++revision_;
  emit(kMenuObjectPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

// Runs the opening handler and tells whether it changed the menu, judged by `revision_`, which the
// setters raise through tell_changed. Only changes made before the handler returns count; later
// ones still reach the host by their signals.
bool DbusTray::menu_opening() {
  if (!on_menu_opening_) return false;
  const std::uint32_t before = revision_;
  on_menu_opening_();
  return revision_ != before;
}

// Starts the waiting time, with one timer at most. A host that appears before it ends stops the
// timer in register_with_watcher, so a short absence prints nothing.
void DbusTray::tray_host_gone() {
  // Said when the session has had no tray host for a while, at start or after one went away.
  if (said_no_host_ || no_host_timer_ != nullptr) return;
  no_host_timer_ = g_timeout_source_new(kNoTrayHostGraceMs);
  // The timer holds a bare pointer to the tray, so it must be stopped before the tray is
  // destroyed; remove does that.
  g_source_set_callback(
      no_host_timer_,
      [](gpointer data) -> gboolean {
        static_cast<DbusTray*>(data)->say_no_tray_host();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // The context takes a reference of its own; ours stays in `no_host_timer_` for
  // stop_no_host_timer to release.
  g_source_attach(no_host_timer_, context_);
}

void DbusTray::say_no_tray_host() {
  // This is the running timer itself. GLib keeps a reference while it calls back, so dropping ours
  // here does not free the source under it.
  stop_no_host_timer();
  // Stays set until a host appears, which keeps the text from being repeated.
  said_no_host_ = true;
  std::fwrite(kNoTrayHostText.data(), 1, kNoTrayHostText.size(), stderr);
  std::fflush(stderr);
}

// Destroying detaches the timer from the context, and the unref gives back our reference. The null
// pointer then means that no timer is running, which tray_host_gone tests.
void DbusTray::stop_no_host_timer() {
  if (no_host_timer_ == nullptr) return;
  g_source_destroy(no_host_timer_);
  g_source_unref(no_host_timer_);
  no_host_timer_ = nullptr;
}

Result<void> DbusTray::set_tooltip(std::string text) {
  if (connection_ == nullptr) return fail("the tray has been removed");
  if (text == tooltip_) return {};
  // Only the tooltip changes; the item's Title keeps the text the tray was created with. The
  // signal carries no value, so it must follow the assignment: the host answers it by reading
  // ToolTip.
  tooltip_ = std::move(text);
  emit(kItemObjectPath, kItemInterface, "NewToolTip", g_variant_new("()"));
  return {};
}

const char* DbusTray::status_name() const {
  return state_ == TrayState::kAttention ? "NeedsAttention" : "Active";
}

Result<void> DbusTray::set_state(TrayState state) {
  if (connection_ == nullptr) return fail("the tray has been removed");
  if (state == state_) return {};
  // Points to a string literal, so it stays valid after `state_` changes.
  const std::string_view status_before = status_name();
  state_ = state;
  // From kRunning to kAttention this sends NewIcon, NewAttentionIcon and NewStatus; on the way
  // back, NewIcon and NewStatus; between two states without attention, NewIcon alone.
  emit(kItemObjectPath, kItemInterface, "NewIcon", g_variant_new("()"));
  if (status_before != status_name()) {
    if (state_ == TrayState::kAttention) {
      emit(kItemObjectPath, kItemInterface, "NewAttentionIcon", g_variant_new("()"));
    }
    emit(kItemObjectPath, kItemInterface, "NewStatus", g_variant_new("(s)", status_name()));
  }
  return {};
}

void DbusTray::register_with_watcher(const char* owner) {
  stop_no_host_timer();
  // The good news is printed only if the lack of a host was printed before.
  if (said_no_host_) {
    said_no_host_ = false;
    std::fwrite(kTrayHostFoundText.data(), 1, kTrayHostFoundText.size(), stderr);
    std::fflush(stderr);
  }
  // Addressed to the unique name of the watcher just seen; should another take its place,
  // watcher_appeared runs again for that one. The reply is not waited for, and a failure is not
  // reported.
  g_dbus_connection_call(connection_, owner, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Fills a tray from `spec` without opening a connection, which create adds. The menu's questions
// can be answered from this state alone.
std::unique_ptr<DbusTray> DbusTray::detached(TraySpec spec, GMainContext* context) {
  std::unique_ptr<DbusTray> tray(new DbusTray());
  tray->context_ = context;
  tray->entries_ = std::move(spec.menu);
  // Copied before the next line moves the text away.
  tray->title_ = spec.tooltip;
  tray->tooltip_ = std::move(spec.tooltip);
  tray->on_menu_ = std::move(spec.on_menu);
  tray->on_menu_opening_ = std::move(spec.on_menu_opening);
  // The panel's colour is unknown here, light or dark: the pictures drawn to read on either.
  for (const TrayState state : kTrayStates) {
    const RgbaImage& image = spec.images[state].on_any;
    // A picture is taken only if its bytes match its size, four to a pixel: 22 by 22 needs 1936. A
    // state without a usable one keeps an empty pixmap.
    if (image.pixels.empty() ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4) {
      continue;
    }
    tray->pixmaps_[static_cast<std::size_t>(state)] = {
        rgba_to_argb32_be(image), static_cast<int>(image.width), static_cast<int>(image.height)};
  }
  tray->state_ = spec.state;
  const unsigned number = ++tray_counter;
  // The process id and the counter make the name unique on the bus: the first tray of process 4321
  // becomes "4321-1".
  tray->item_id_ = format("{}-{}", static_cast<long>(::getpid()), number);
  tray->bus_name_ = "org.kde.StatusNotifierItem-" + tray->item_id_;
  return tray;
}

// On every early return the tray's destructor runs remove, which copes with a half-finished setup:
// it skips registrations that are still 0 and does nothing without a connection.
Result<std::unique_ptr<DbusTray>> DbusTray::create(TraySpec spec, GMainContext* context) {
  std::unique_ptr<DbusTray> tray = detached(std::move(spec), context);

  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(take_error(error));
  // A connection of the tray's own, not the one GLib shares across the process, because remove
  // closes it.
  tray->connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (tray->connection_ == nullptr) return fail(take_error(error));
  // With exit-on-close set, GLib would end the process when the session bus goes away.
  g_dbus_connection_set_exit_on_close(tray->connection_, FALSE);

  tray->item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  tray->menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable item_vtable = {
      &Callbacks::item_method, &Callbacks::item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {
      &Callbacks::menu_method, &Callbacks::menu_property, nullptr, {}};
  // The callbacks get the tray's bare address, which stays the same when the unique_ptr is moved
  // to the caller. They run in the main context that is the thread's default where create is
  // called.
  tray->item_registration_ = g_dbus_connection_register_object(
      tray->connection_, kItemObjectPath, tray->item_info_->interfaces[0], &item_vtable, tray.get(),
      nullptr, &error);
  if (tray->item_registration_ == 0) return fail(take_error(error));
  tray->menu_registration_ = g_dbus_connection_register_object(
      tray->connection_, kMenuObjectPath, tray->menu_info_->interfaces[0], &menu_vtable, tray.get(),
      nullptr, &error);
  if (tray->menu_registration_ == 0) return fail(take_error(error));

  // Own the name only once both objects answer, so that a desktop asking at once finds them.
  GVariant* reply = g_dbus_connection_call_sync(
      tray->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", tray->bus_name_.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return fail(take_error(error));
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  // 1 means that the name is ours. As queuing was refused, any other answer means that we do not
  // own it.
  if (outcome != 1) return fail("the tray's bus name " + tray->bus_name_ + " is taken");

  // Comes last because the watcher is given `bus_name_`, which must be owned by then. GLib calls
  // one of the two functions in any case, so either the icon is registered or the waiting time
  // starts.
  tray->watch_ = g_bus_watch_name_on_connection(
      tray->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Callbacks::watcher_appeared,
      &Callbacks::watcher_vanished, tray.get(), nullptr);
  return tray;
}

// May be called more than once: the null connection marks a tray already removed. The watch and
// both objects go first, since their callbacks hold a bare pointer to the tray.
void DbusTray::remove() {
  if (connection_ == nullptr) return;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_, item_registration_);
  if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_, menu_registration_);
  watch_ = item_registration_ = menu_registration_ = 0;
  stop_no_host_timer();
  // Waits for the bus to answer, so the name has been given up before the connection closes. A
  // failure is ignored, as closing gives the name up too.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // From here on emit drops its signals and the setters return an error.
  connection_ = nullptr;
}

DbusTray::~DbusTray() {
  remove();
  // Freed only after remove has unregistered the objects that were described by them; null when
  // create did not get that far.
  if (item_info_ != nullptr) g_dbus_node_info_unref(item_info_);
  if (menu_info_ != nullptr) g_dbus_node_info_unref(menu_info_);
}

}  // namespace zivuzi::shell
