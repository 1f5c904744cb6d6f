// The tray on a real session bus, driven the way a desktop's tray host drives it.

#include "shell/linux/dbus_tray.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/app_shell.hpp"
#include "tests/support/dbus_session.hpp"
#include "tray/menu_model.hpp"

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Bounds each synchronous call, so an unanswered one comes back as an error instead of blocking
// the desktop thread for good.
constexpr int kCallTimeoutMs = 5000;

// The text form of a value.
std::string printed(GVariant* value) {
  // TRUE asks for type annotations, and the expected texts in the tests depend on them, as in
  // "@a(iiay) []" or "byte 0x80". The returned buffer belongs to the caller and is copied before
  // it is freed.
  gchar* text = g_variant_print(value, TRUE);
  std::string copy = text;
  g_free(text);
  return copy;
}

// One desktop component on its own thread and connection: calls go out synchronously, signals
// arrive on its own main context.
class Desktop {
 public:
  explicit Desktop(const test::DbusSession& bus)
      : context_(g_main_context_new()), connection_(nullptr), bus_(bus) {
    // GDBus delivers signals and incoming method calls to the context that was the thread's
    // default when they were subscribed or registered. The push therefore has to come before any
    // subscription, and the object has to be built, used and destroyed on one thread.
    g_main_context_push_thread_default(context_);
    connection_ = bus_.connect();
  }
  ~Desktop() {
    g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The pointer is borrowed: the Desktop keeps its reference and drops it in the destructor.
  GDBusConnection* connection() const { return connection_; }

  // The bus names of every StatusNotifierItem on the bus.
  std::vector<std::string> items() {
    std::vector<std::string> names;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr);
    // A failed ListNames looks the same as a bus without items, so a caller that uses at(0) on the
    // result throws in both cases.
    if (reply == nullptr) return names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* name = nullptr;
    // "&s" borrows the string from the reply, so the names are copied into the vector before the
    // reply is released.
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) names.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return names;
  }

  // The reply, or nullptr with the error's text in last_error.
  GVariant* call(const std::string& name, const char* path, const char* interface,
                 const char* method, GVariant* args) {
    GError* error = nullptr;
    // The call takes over a floating args value, so callers pass a fresh g_variant_new result and
    // never release it. A reply that is not null belongs to the caller, who must unref it.
    GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path, interface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      // GLib sets the error exactly when the reply is null, so it can be read here without a check
      // of its own.
      last_error = error->message;
      g_error_free(error);
    }
    return reply;
  }

  // Returns the value without its variant wrapper, as a reference the caller must release, or
  // nullptr when the call failed.
  GVariant* property(const std::string& name, const char* path, const char* interface,
                     const char* property_name) {
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property_name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Unpacking "(v)" hands out a reference of its own, so the value outlives the reply released
    // on the next line.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string string_property(const std::string& name, const char* property_name) {
    GVariant* value = property(name, kItemObjectPath, "org.kde.StatusNotifierItem", property_name);
    // The error becomes part of the returned text, so a failed read shows its reason in the
    // mismatch a test prints.
    if (value == nullptr) return "<error: " + last_error + ">";
    // Strings and object paths come back bare, so Menu reads as /MenuBar without quotes. Other
    // types go through printed(), which makes the boolean ItemIsMenu read as "true".
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : printed(value);
    g_variant_unref(value);
    return text;
  }

  // One direct child of the menu's root, with the properties the host was given for it.
  struct Entry {
    std::int32_t id;
    std::string label;
    bool enabled;
    std::string type;
    std::string toggle_type;
    std::int32_t toggle_state = -1;  // -1: none given
  };
  // The menu as GetLayout gives it, with its revision.
  std::pair<std::uint32_t, std::vector<Entry>> layout(const std::string& name) {
    std::vector<Entry> entries;
    // Asks for the root, id 0, at depth -1, which means no limit, with an empty list of names,
    // which means every property.
    GVariant* reply = call(name, kMenuObjectPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // A failure gives revision 0 and no entries, so tests check the size before they index and
    // print last_error beside it.
    if (reply == nullptr) return {0, entries};
    std::uint32_t revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // A layout node is the triple of id, properties and children, so index 2 holds the children.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Children travel as an array of variants. The element is the box, and the node inside it is
      // a second reference; both are released at the end of the pass.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      // dbusmenu lets a sender leave out a property that has its default value, so an entry starts
      // out enabled and of type standard, and a lookup that finds nothing leaves that as it is.
      Entry entry{0, "", true, "standard", "", -1};
      GVariant* props = nullptr;
      // The nullptr skips the grandchildren: this reader goes only one level deep.
      g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
      const char* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
      // GLib writes a gboolean, which is an int, so it needs a variable of that width and cannot
      // be stored straight into the bool field.
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
      if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
      if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
      (void)g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
      entries.push_back(entry);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return {revision, entries};
  }

  // Sends a dbusmenu event; true when the call was answered without error.
  bool event(const std::string& name, std::int32_t id, const char* event_id) {
    GVariant* reply = call(name, kMenuObjectPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, event_id, g_variant_new_string(""), 0u));
    // True says only that the call was answered. A click on a disabled entry is answered as well,
    // so whether it had an effect has to be read from chosen().
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Runs this desktop's context until `done()` holds or five seconds have passed.
  bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // FALSE keeps the iteration from blocking, so the deadline is still checked when nothing
      // arrives; the short sleep keeps the loop from spinning. Callbacks run inside this call, on
      // this thread, so what they collect needs no lock.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the loop, so a condition met by the very last iteration still counts.
    return done();
  }

  // Set by a failed call and not cleared by a later success, so it is meaningful only right after
  // a failure.
  std::string last_error;

 private:
  GMainContext* context_;
  GDBusConnection* connection_;
  const test::DbusSession& bus_;
};

// Runs the shell's main loop on the test's thread and a desktop's side on a second one. Tests set
// opening_ before run(), act inside the callback, and check the recorded choices after run() has
// joined the second thread.
class DbusTrayTest : public ::testing::Test {
 protected:
  // Runs the shell's loop; once it is ready the tray is built and `desktop` runs on a thread of
  // its own with the status entry's handle. The loop ends when `desktop` returns.
  void run(const std::function<void(Desktop&, MenuItem& status)>& desktop) {
    auto made = make_app_shell({});
    ASSERT_TRUE(made.has_value());
    shell_ = std::move(*made);
    std::thread desktop_thread;
    // Blocks until request_exit is called, so whatever happens in between comes from this callback
    // or from the desktop thread.
    const int code = shell_->run([&](RunEvent& event) {
      if (!std::holds_alternative<ReadyEvent>(event)) return;
      // Only the pictures that read on any panel go out: the panel's colour is unknown.
      TrayStateImages images;
      // The three pictures differ in content, and the last is the only one two pixels wide, so the
      // pixmap read back over the bus shows which one was picked.
      images[TrayState::kRunning] = {RgbaImage{{1, 2, 3, 4}, 1, 1}, RgbaImage{{5, 6, 7, 8}, 1, 1},
                                     RgbaImage{{255, 0, 0, 128, 0, 255, 0, 255}, 2, 1}};
      // The red value tells the pictures apart: 10 for starting, 20 for attention and 30 for
      // update. The state test expects these numbers.
      std::uint8_t value = 10;
      for (const TrayState state :
           {TrayState::kStarting, TrayState::kAttention, TrayState::kUpdate}) {
        images[state] = {RgbaImage{{1, 2, 3, 4}, 1, 1}, RgbaImage{{5, 6, 7, 8}, 1, 1},
                         RgbaImage{{value, 0, 0, 255}, 1, 1}};
        value += 10;
      }
      // With {true, false} the sign-in entry comes out checked and enabled, which is what the
      // layout test expects at index 9.
      TraySpec spec{std::move(images), tray::menu_entries({true, false}), "Kestrova Zivuzi",
                    [this](std::string_view id) {
                      std::lock_guard lock(mutex_);
                      chosen_.emplace_back(id);
                      // Recorded beside the id, so each choice has a matching entry that says
                      // whether the handler ran on the main thread.
                      on_main_.push_back(shell_->on_main_thread());
                    }};
      // Looked at once, while the tray is being built, so assigning opening_ after run() has
      // reached this point has no effect.
      if (opening_) {
        spec.on_menu_opening = [this] {
          {
            // The lock ends before opening_() is called, so the callback, and whatever it sets
            // off, may take the mutex itself without a deadlock.
            std::lock_guard lock(mutex_);
            openings_on_main_.push_back(shell_->on_main_thread());
          }
          opening_();
        };
      }
      auto items = shell_->create_tray(std::move(spec));
      if (!items) {
        ADD_FAILURE() << items.error().message;
        // No desktop thread will be started on this path, so the loop has to be ended here or
        // run() would never return.
        shell_->request_exit(0);
        return;
      }
      // Stored before the thread starts, so the desktop thread can use it without a lock.
      sign_in_item_ = (*items)[tray::kStartAtSignInIndex];
      // The status handle is captured as a copy because items is local to this callback and gone
      // once it returns. The reference captures stay valid because run() joins the thread before
      // it ends.
      desktop_thread = std::thread([&, status = (*items)[tray::kStatusIndex]] {
        {
          // The inner scope closes the desktop's connection before the loop is asked to end.
          Desktop d(bus_);
          desktop(d, *status);
        }
        shell_->request_exit(0);
      });
    });
    EXPECT_EQ(code, 0);
    // The thread is not joinable when the tray could not be created, and joining it then would
    // throw.
    if (desktop_thread.joinable()) desktop_thread.join();
  }

  std::vector<std::string> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }

  // Declared before the shell and so destroyed after it: the bus object outlives the tray that was
  // connected to it.
  test::DbusSession bus_;
  std::unique_ptr<AppShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> chosen_;
  std::vector<bool> on_main_;
  // What the program does when the menu is about to open; nothing when empty.
  std::function<void()> opening_;
  std::vector<bool> openings_on_main_;
  // Null until run() has created the tray, so a callback set up earlier may dereference it only
  // when it is called.
  std::shared_ptr<MenuItem> sign_in_item_;
};

TEST_F(DbusTrayTest, TheItemShowsTitleTooltipIconAndItsMenu) {
  run([&](Desktop& desktop, MenuItem&) {
    const auto items = desktop.items();
    // A failed ASSERT inside the lambda leaves only the lambda. run() then still ends the loop and
    // joins the thread.
    ASSERT_EQ(items.size(), 1u);
    const std::string& item = items[0];
    EXPECT_THAT(item, StartsWith("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(desktop.string_property(item, "Category"), "ApplicationStatus");
    EXPECT_EQ(desktop.string_property(item, "Status"), "Active");
    EXPECT_EQ(desktop.string_property(item, "Title"), "Kestrova Zivuzi");
    EXPECT_THAT(desktop.string_property(item, "Id"), StartsWith(std::to_string(::getpid()) + "-"));
    EXPECT_EQ(desktop.string_property(item, "Menu"), "/MenuBar");
    EXPECT_EQ(desktop.string_property(item, "ItemIsMenu"), "true");
    // The tuple is icon name, icon pixmaps, title and text. The tray's tooltip goes into the title
    // field, and the other three stay empty.
    EXPECT_EQ(desktop.string_property(item, "ToolTip"), "('', @a(iiay) [], 'Kestrova Zivuzi', '')");
    // RGBA (255,0,0,128) (0,255,0,255) as ARGB in network order.
    EXPECT_EQ(desktop.string_property(item, "IconPixmap"),
              "[(2, 1, [byte 0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00])]");

    const auto [revision, entries] = desktop.layout(item);
    ASSERT_EQ(entries.size(), 12u) << desktop.last_error;
    // Each row is label, enabled, type, toggle type and toggle state, in menu order, with -1 where
    // an entry has no toggle state.
    const std::vector<std::tuple<std::string, bool, std::string, std::string, int>> expected = {
        {"Kestrova Zivuzi", false, "standard", "", -1},
        {"Starting...", false, "standard", "", -1},
        {"", true, "separator", "", -1},
        {"Open Zivuzi", true, "standard", "", -1},
        {"Open Dashboard", true, "standard", "", -1},
        {"Show Log", true, "standard", "", -1},
        {"", true, "separator", "", -1},
        {"Restart Server", true, "standard", "", -1},
        {"Check for Updates", true, "standard", "", -1},
        {"Start at Sign-in", true, "standard", "checkmark", 1},
        {"", true, "separator", "", -1},
        {"Quit", true, "standard", "", -1},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      // Id 0 is the menu's root, so entries count from 1. Index 9, Start at Sign-in, has id 10,
      // and the later tests use both numbers.
      EXPECT_EQ(entries[i].id, static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(entries[i].label, std::get<0>(expected[i]));
      EXPECT_EQ(entries[i].enabled, std::get<1>(expected[i]));
      EXPECT_EQ(entries[i].type, std::get<2>(expected[i]));
      EXPECT_EQ(entries[i].toggle_type, std::get<3>(expected[i]));
      EXPECT_EQ(entries[i].toggle_state, std::get<4>(expected[i]));
    }
    GVariant* version =
        desktop.property(item, kMenuObjectPath, "com.canonical.dbusmenu", "Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(g_variant_get_uint32(version), 3u);
    g_variant_unref(version);
  });
}

TEST_F(DbusTrayTest, ALabelChangeFromAnotherThreadIsAppliedAndSignalled) {
  run([&](Desktop& desktop, MenuItem& status) {
    const std::string item = desktop.items().at(0);
    const auto before = desktop.layout(item).first;
    std::vector<std::string> updates;
    // The callback is a plain C function pointer and cannot capture, so the vector goes in through
    // the user data pointer.
    const guint subscription = g_dbus_connection_signal_subscribe(
        desktop.connection(), item.c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
        kMenuObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
           gpointer data) {
          auto* out = static_cast<std::vector<std::string>*>(data);
          // The signal carries the updated properties first and the removed ones second; this
          // keeps the first.
          GVariant* updated = g_variant_get_child_value(args, 0);
          out->push_back(printed(updated));
          g_variant_unref(updated);
        },
        &updates, nullptr);
    // The bus handles our messages in order: once this call is answered, the match is in place.
    GVariant* ping = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", nullptr);
    ASSERT_NE(ping, nullptr);
    g_variant_unref(ping);
    // This thread is not the main thread: set_text waits until the main thread applied it.
    ASSERT_TRUE(status.set_text("Running").has_value());
    EXPECT_TRUE(desktop.iterate_until([&] { return !updates.empty(); }));
    // Id 2 is the status entry at index 1. Only the property that changed is sent, not the whole
    // entry.
    EXPECT_THAT(updates, ElementsAre("[(2, {'label': <'Running'>})]"));
    const auto [after, entries] = desktop.layout(item);
    // The revision has to grow with a change, as a host uses it to tell a newer layout from the
    // one it holds.
    EXPECT_GT(after, before);
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[1].label, "Running");
    EXPECT_FALSE(entries[1].enabled);
    // The subscription holds a pointer to the local vector, so it is ended before the vector goes
    // away.
    g_dbus_connection_signal_unsubscribe(desktop.connection(), subscription);
  });
}

TEST_F(DbusTrayTest, ATooltipChangeFromAnotherThreadIsSignalledAndTheTitleStays) {
  run([&](Desktop& desktop, MenuItem&) {
    const std::string item = desktop.items().at(0);
    int signals = 0;
    const guint subscription = g_dbus_connection_signal_subscribe(
        desktop.connection(), item.c_str(), "org.kde.StatusNotifierItem", "NewToolTip",
        kItemObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { ++*static_cast<int*>(data); },
        &signals, nullptr);
    // As in the label test, an answered call to the bus proves that the match is in place before
    // the tooltip changes.
    GVariant* ping = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", nullptr);
    ASSERT_NE(ping, nullptr);
    g_variant_unref(ping);
    ASSERT_TRUE(shell_->set_tooltip("Kestrova Zivuzi \u2013 Running").has_value());
    EXPECT_TRUE(desktop.iterate_until([&] { return signals == 1; }));
    EXPECT_EQ(desktop.string_property(item, "ToolTip"),
              "('', @a(iiay) [], 'Kestrova Zivuzi \u2013 Running', '')");
    EXPECT_EQ(desktop.string_property(item, "Title"), "Kestrova Zivuzi");
    // The same text again is no news.
    ASSERT_TRUE(shell_->set_tooltip("Kestrova Zivuzi \u2013 Running").has_value());
    ASSERT_TRUE(shell_->set_tooltip("Kestrova Zivuzi \u2013 Stopped").has_value());
    // Three set_tooltip calls make two changes of text, so two signals are expected.
    EXPECT_TRUE(desktop.iterate_until([&] { return signals == 2; }));
    EXPECT_EQ(signals, 2);
    g_dbus_connection_signal_unsubscribe(desktop.connection(), subscription);
  });
}

TEST_F(DbusTrayTest, AClickOnAnEnabledEntryReachesTheHandlerOnTheMainThread) {
  run([&](Desktop& desktop, MenuItem&) {
    const std::string item = desktop.items().at(0);
    // A click the menu has no use for is still answered without error; only an id that does not
    // exist is refused. The ids are the entries' places in the menu, counted from 1.
    EXPECT_TRUE(desktop.event(item, 1, "clicked"));    // title: disabled
    EXPECT_TRUE(desktop.event(item, 2, "clicked"));    // status: disabled
    EXPECT_TRUE(desktop.event(item, 3, "clicked"));    // separator
    EXPECT_TRUE(desktop.event(item, 4, "hovered"));    // not a click
    EXPECT_FALSE(desktop.event(item, 99, "clicked"));  // no such entry
    EXPECT_TRUE(desktop.event(item, 4, "clicked"));    // open_zivuzi
    EXPECT_TRUE(desktop.event(item, 12, "clicked"));   // quit
    GVariant* group =
        desktop.call(item, kMenuObjectPath, "com.canonical.dbusmenu", "EventGroup",
                     g_variant_new_parsed(
                         "([(9, 'clicked', <''>, uint32 0), (42, 'clicked', <''>, uint32 0)],)"));
    ASSERT_NE(group, nullptr) << desktop.last_error;
    // Id 9 is Check for Updates and exists, while 42 does not. The reply lists the ids not found,
    // and the unknown one does not keep the known one from being handled.
    EXPECT_EQ(printed(group), "([42],)");
    g_variant_unref(group);
    // The handler runs from the main loop after the reply; wait until the loop has passed.
    ASSERT_TRUE(shell_->invoke([] {}).has_value());
  });
  // The list holds the two single clicks in the order they were sent, then the one from the group.
  EXPECT_THAT(chosen(), ElementsAre("open_zivuzi", "quit", "check_updates"));
  EXPECT_THAT(on_main_, ElementsAre(true, true, true));
}

// A check item as the protocol has it: the program brings it up to date when the menu is about to
// open, and the host learns whether it must read it again; a change from another thread is
// signalled; a greyed-out entry cannot be chosen.
TEST_F(DbusTrayTest, TheCheckItemIsBroughtUpToDateWhenTheMenuOpens) {
  // Atomic because the desktop thread writes it while the opening callback reads it on the main
  // thread.
  std::atomic<bool> on_now{true};
  // The lambda reads sign_in_item_ when the menu opens, not here, where it is still null.
  opening_ = [&] { (void)sign_in_item_->set_checked(on_now); };
  run([&](Desktop& desktop, MenuItem&) {
    const std::string item = desktop.items().at(0);
    const auto about_to_show = [&](gint32 id) -> std::string {
      GVariant* reply = desktop.call(item, kMenuObjectPath, "com.canonical.dbusmenu", "AboutToShow",
                                     g_variant_new("(i)", id));
      if (reply == nullptr) return "<error>";
      const std::string text = printed(reply);
      g_variant_unref(reply);
      return text;
    };
    // Nothing changed since the menu was built: no need to read it again.
    EXPECT_EQ(about_to_show(0), "(false,)");
    EXPECT_EQ(desktop.layout(item).second.at(9).toggle_state, 1);
    // Changed behind the program's back: the next opening shows it.
    on_now = false;
    // The callback has now unchecked the entry before the reply went out, so the reply can say
    // true and the next layout already has state 0.
    EXPECT_EQ(about_to_show(0), "(true,)");
    EXPECT_EQ(desktop.layout(item).second.at(9).toggle_state, 0);
    // A group that holds the root is told the same way.
    on_now = true;
    GVariant* group = desktop.call(item, kMenuObjectPath, "com.canonical.dbusmenu",
                                   "AboutToShowGroup", g_variant_new_parsed("([0, 5, 77],)"));
    ASSERT_NE(group, nullptr) << desktop.last_error;
    // The first list names the menus to read again, the second the ids that do not exist. Id 5 is
    // an ordinary entry with nothing to update, so it appears in neither.
    EXPECT_EQ(printed(group), "([0], [77])");
    g_variant_unref(group);
    // A submenu that is no submenu: nothing to do.
    EXPECT_EQ(about_to_show(4), "(false,)");

    // From this thread the changes wait for the main thread and are signalled.
    std::vector<std::string> updates;
    const guint subscription = g_dbus_connection_signal_subscribe(
        desktop.connection(), item.c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
        kMenuObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
           gpointer data) {
          auto* out = static_cast<std::vector<std::string>*>(data);
          GVariant* updated = g_variant_get_child_value(args, 0);
          out->push_back(printed(updated));
          g_variant_unref(updated);
        },
        &updates, nullptr);
    GVariant* ping = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", nullptr);
    ASSERT_NE(ping, nullptr);
    g_variant_unref(ping);
    // The group call above left the entry checked, so this is a real change and gives a signal of
    // its own.
    ASSERT_TRUE(sign_in_item_->set_checked(false).has_value());
    ASSERT_TRUE(sign_in_item_->set_enabled(false).has_value());
    EXPECT_TRUE(desktop.iterate_until([&] { return updates.size() == 2; }));
    // One signal for each change, in the order of the calls, both for id 10.
    EXPECT_THAT(updates,
                ElementsAre("[(10, {'toggle-state': <0>})]", "[(10, {'enabled': <false>})]"));
    const auto entries = desktop.layout(item).second;
    EXPECT_FALSE(entries.at(9).enabled);
    // A greyed-out entry's click reaches nobody.
    EXPECT_TRUE(desktop.event(item, 10, "clicked"));
    ASSERT_TRUE(shell_->invoke([] {}).has_value());
    g_dbus_connection_signal_unsubscribe(desktop.connection(), subscription);
  });
  EXPECT_TRUE(chosen().empty());
  // all_of holds for an empty list too, so this check is what shows that the opening callback ran
  // at all.
  EXPECT_FALSE(openings_on_main_.empty());
  EXPECT_TRUE(std::all_of(openings_on_main_.begin(), openings_on_main_.end(),
                          [](bool on_main) { return on_main; }));
}

// A minimal StatusNotifierWatcher: owns the name and records each registration.
class Watcher {
 public:
  // Has to be built on the desktop thread: calls to the object are then served while iterate_until
  // runs that thread's context, which is why registered needs no lock.
  Watcher(GDBusConnection* connection) : connection_(connection) {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
        "direction='in'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer data) {
          const char* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          static_cast<Watcher*>(data)->registered.emplace_back(service);
          // The method returns nothing, but it must still be answered, or the caller would wait
          // until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    registration_ =
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
  }
  ~Watcher() {
    // The object is unregistered first because its handler holds a pointer to this Watcher.
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_node_info_unref(info_);
  }
  // Takes the watcher's name for true and gives it up for false. The result says that the bus
  // answered the call, whatever code the reply holds.
  bool own(bool take) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        take ? "RequestName" : "ReleaseName",
        take ? g_variant_new("(su)", kWatcherName, 4u) : g_variant_new("(s)", kWatcherName),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  std::vector<std::string> registered;

 private:
  GDBusConnection* connection_;
  GDBusNodeInfo* info_;
  unsigned registration_;
};

TEST_F(DbusTrayTest, RegistersWithAWatcherAndAgainWhenOneAppears) {
  run([&](Desktop& desktop, MenuItem&) {
    const std::string item = desktop.items().at(0);
    // Registers the object but does not own the name yet, so for the item there is still no
    // watcher.
    Watcher watcher(desktop.connection());
    // No watcher yet: the item waits. Then a desktop's tray comes up.
    ASSERT_TRUE(watcher.own(true));
    EXPECT_TRUE(desktop.iterate_until([&] { return watcher.registered.size() == 1; }));
    // The tray restarts: the name goes and comes back.
    ASSERT_TRUE(watcher.own(false));
    ASSERT_TRUE(watcher.own(true));
    EXPECT_TRUE(desktop.iterate_until([&] { return watcher.registered.size() == 2; }));
    // The item registers under its own bus name, and the same name comes back after the restart.
    EXPECT_THAT(watcher.registered, ElementsAre(item, item));
  });
}

TEST_F(DbusTrayTest, CleanUpTakesTheItemOffTheBusAtOnce) {
  run([&](Desktop& desktop, MenuItem& status) {
    ASSERT_EQ(desktop.items().size(), 1u);
    shell_->cleanup_before_exit();
    // Asked right after the cleanup returns, with no waiting, so the name must already be released
    // by then.
    EXPECT_TRUE(desktop.items().empty());
    // The handle outlives the tray. Using it then gives an error and must not block or crash.
    EXPECT_FALSE(status.set_text("Running").has_value());
    shell_->cleanup_before_exit();  // a second time is harmless
  });
}

// Sets (or, for nullptr, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may become invalid
    // once the variable is set again.
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty saved_ means the variable did not exist before, so it is removed rather than set to
  // an empty text. The name is kept as a bare pointer and has to outlive the object; the tests
  // pass literals.
  ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The item names its icon for the theme where the package installed it, and always carries the
// image too, for panels that take no names and for copies without the package.
TEST_F(DbusTrayTest, TheItemNamesTheThemeIconOnlyWhereItIsInstalled) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zivuzi-tray-icons-" + std::to_string(::getpid()));
  // The process id keeps runs side by side apart, and the removal clears what an earlier run with
  // the same id may have left.
  std::filesystem::remove_all(root);
  // Where each kind of copy finds (or does not find) the icon.
  const auto installed = [&](const std::string& dir, const std::string& size) {
    const auto apps = root / dir / "icons/hicolor" / size / "apps";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "com.kestrova.zivuzi.png") << "png";
  };
  installed("system", "32x32");
  installed("home/.local/share", "256x256");
  installed("other-name", "32x32");
  // This theme has the right folder but another file name in it, so a folder alone must not count
  // as an installed icon.
  std::filesystem::rename(root / "other-name/icons/hicolor/32x32/apps/com.kestrova.zivuzi.png",
                          root / "other-name/icons/hicolor/32x32/apps/another.png");
  std::filesystem::create_directories(root / "empty/icons/hicolor/32x32/apps");

  const std::string r = root.string();
  struct Case {
    const char* copy;
    std::string home;
    std::string data_dirs;
    std::string icon_name;
  };
  // In the first case the icon lies in the second folder of the list, so the search has to go on
  // past a folder without it.
  const std::vector<Case> cases = {
      {"the package's icon in a system folder", r + "/empty", r + "/empty:" + r + "/system",
       "com.kestrova.zivuzi"},
      {"an icon in the user's own data folder", r + "/home", r + "/empty", "com.kestrova.zivuzi"},
      {"no such icon in any theme", r + "/empty", r + "/empty:" + r + "/other-name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    ScopedEnv home("HOME", c.home.c_str());
    // Unset, so the user's data folder falls back to .local/share under HOME, which is where the
    // second case has its icon.
    ScopedEnv data_home("XDG_DATA_HOME", nullptr);
    ScopedEnv data_dirs("XDG_DATA_DIRS", c.data_dirs.c_str());
    // Each case builds a new shell and tray while the variables are set; they are restored only
    // after run() has joined its thread.
    run([&](Desktop& desktop, MenuItem&) {
      const std::string item = desktop.items().at(0);
      EXPECT_EQ(desktop.string_property(item, "IconName"), c.icon_name);
      EXPECT_EQ(desktop.string_property(item, "IconPixmap"),
                "[(2, 1, [byte 0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00])]");
    });
  }
  std::filesystem::remove_all(root);
}

// The picture and the Status follow the server: a host is told of each change by the item's
// signals and reads the new picture, as a pixmap, since no icon theme holds the marked ones.
TEST_F(DbusTrayTest, EachStateShowsItsPictureAndAStoppedServerNeedsAttention) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zivuzi-tray-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "icons/hicolor/32x32/apps");
  std::ofstream(root / "icons/hicolor/32x32/apps/com.kestrova.zivuzi.png") << "png";
  // This variable names the data folder itself, so icons/ lies directly under root, without
  // .local/share in between.
  ScopedEnv data_home("XDG_DATA_HOME", root.c_str());
  const std::string running_pixmap =
      "[(2, 1, [byte 0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00])]";
  // The 1x1 test picture of each marked state, as ARGB.
  const auto one_pixel = [](int red) {
    char text[64];
    // For example, 20 gives "[(1, 1, [byte 0xff, 0x14, 0x00, 0x00])]": alpha first, then red in
    // hex. The text has 39 characters and fits the buffer.
    std::snprintf(text, sizeof text, "[(1, 1, [byte 0xff, 0x%02x, 0x00, 0x00])]", red);
    return std::string(text);
  };
  run([&](Desktop& desktop, MenuItem&) {
    const std::string item = desktop.items().at(0);
    std::vector<std::string> signals;
    // A nullptr in place of the signal's name subscribes to every signal of the interface, so an
    // unexpected one is recorded too.
    const guint subscription = g_dbus_connection_signal_subscribe(
        desktop.connection(), item.c_str(), "org.kde.StatusNotifierItem", nullptr, kItemObjectPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* name,
           GVariant* args, gpointer data) {
          // A signal without arguments prints as an empty tuple, so it is stored as "NewIcon()",
          // while a status change reads "NewStatus('Active',)".
          static_cast<std::vector<std::string>*>(data)->push_back(name + printed(args));
        },
        &signals, nullptr);
    GVariant* ping = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", nullptr);
    ASSERT_NE(ping, nullptr);
    g_variant_unref(ping);
    // A newly built tray shows the running picture and names the theme icon, so the first step, to
    // starting, is already a change.
    EXPECT_EQ(desktop.string_property(item, "IconName"), "com.kestrova.zivuzi");
    EXPECT_EQ(desktop.string_property(item, "AttentionIconPixmap"), one_pixel(20));

    struct Step {
      TrayState state;
      std::vector<std::string> signals;
      const char* status;
      std::string icon_name;
      std::string pixmap;
    };
    // The steps build on each other: the second kAttention expects no signals because nothing
    // changes, and leaving it for running sends the status again. Only the running picture has a
    // name in the theme, so the other states clear IconName.
    const Step steps[] = {
        {TrayState::kStarting, {"NewIcon()"}, "Active", "", one_pixel(10)},
        {TrayState::kAttention,
         {"NewIcon()", "NewAttentionIcon()", "NewStatus('NeedsAttention',)"},
         "NeedsAttention",
         "",
         one_pixel(20)},
        {TrayState::kAttention, {}, "NeedsAttention", "", one_pixel(20)},
        {TrayState::kRunning,
         {"NewIcon()", "NewStatus('Active',)"},
         "Active",
         "com.kestrova.zivuzi",
         running_pixmap},
        {TrayState::kUpdate, {"NewIcon()"}, "Active", "", one_pixel(30)},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(static_cast<int>(step.state));
      // Emptied before each change, so the comparison below covers the signals of this step alone.
      signals.clear();
      // From this thread, not the main one: the call waits until the change is made.
      ASSERT_TRUE(shell_->set_tray_state(step.state).has_value());
      // A ping after the change: its answer comes after any signal the change sent.
      GVariant* after = desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr);
      ASSERT_NE(after, nullptr);
      g_variant_unref(after);
      // Waits for at least the expected number; where none is expected it returns at once. The
      // comparison after it then checks the exact list and its order.
      EXPECT_TRUE(desktop.iterate_until([&] { return signals.size() >= step.signals.size(); }));
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      EXPECT_EQ(signals, step.signals);
      EXPECT_EQ(desktop.string_property(item, "Status"), step.status);
      EXPECT_EQ(desktop.string_property(item, "IconName"), step.icon_name);
      EXPECT_EQ(desktop.string_property(item, "IconPixmap"), step.pixmap);
    }
    g_dbus_connection_signal_unsubscribe(desktop.connection(), subscription);
  });
  std::filesystem::remove_all(root);
}

TEST(DbusTrayWithoutBus, TheTrayFailsWithTheBusError) {
  const char* empty_runtime_dir = "/nonexistent/zivuzi-runtime";
  // The cast gives both elements the type const char*; a bare nullptr has a type of its own and
  // the list's type could not be deduced.
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/bus"}) {
    SCOPED_TRACE(address ? address : "no address");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    // Without an address GLib looks for a bus under the runtime folder or tries to launch one
    // through the display, so both ways are closed as well.
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", empty_runtime_dir);
    // Making the shell is expected to work without a bus; the error shows only when the tray is
    // created.
    auto shell = *make_app_shell({});
    auto items = shell->create_tray(TraySpec{{}, tray::menu_entries(), "Kestrova Zivuzi", {}});
    ASSERT_FALSE(items.has_value());
    EXPECT_FALSE(items.error().message.empty());
    std::cout << "  error: " << items.error().message << "\n";
  }
}

// Menu calls answered without a bus, with the arguments other processes may send.
TEST(DbusMenuCalls, AnyRecursionDepthGivesTheWholeMenuOrTheRootAlone) {
  // A detached tray answers menu calls directly, so the arguments reach the code without a bus in
  // between.
  auto tray = DbusTray::detached(TraySpec{{}, tray::menu_entries(), "Kestrova Zivuzi", {}},
                                 g_main_context_default());
  // The number of children of the layout GetLayout gives for the root at `depth`.
  const auto children_at = [&](gint32 depth) -> std::optional<std::size_t> {
    const char* const no_names[] = {nullptr};
    // "^as" takes an array of C strings that ends in nullptr. Sinking the floating reference makes
    // the parameters ours, so they last through the call and are released once.
    GVariant* params = g_variant_ref_sink(g_variant_new("(ii^as)", 0, depth, no_names));
    GError* error = nullptr;
    GVariant* reply = tray->answer_menu_call("GetLayout", params, &error);
    g_variant_unref(params);
    if (reply == nullptr) {
      g_error_free(error);
      // An empty optional is equal to no count, so a refused call fails the comparisons below.
      return std::nullopt;
    }
    g_variant_ref_sink(reply);
    // The reply is the revision followed by the root node, and the children are at index 2 of that
    // node.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    const std::size_t count = g_variant_n_children(children);
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return count;
  };
  const std::size_t entries = tray::menu_entries().size();
  // The lowest depth once overflowed when counted down (found by dbus_menu_fuzz).
  for (const gint32 depth : {-2147483647 - 1, -2, -1, 1, 2147483647}) {
    // The entries lie directly under the root, so depth 1 gives as many children as no limit does,
    // and negative depths count as no limit.
    EXPECT_EQ(children_at(depth), entries) << depth;
  }
  // Depth 0 is the root by itself: the call succeeds and the list of children is empty.
  EXPECT_EQ(children_at(0), 0u);
}

TEST(ArgbConversion, ReordersEachPixelToAlphaRedGreenBlue) {
  const RgbaImage image{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1};
  // Alpha moves from last to first within each group of four, so 1, 2, 3, 4 becomes 4, 1, 2, 3,
  // and the order of the pixels stays.
  EXPECT_EQ(rgba_to_argb32_be(image), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

}  // namespace
}  // namespace zivuzi::shell
