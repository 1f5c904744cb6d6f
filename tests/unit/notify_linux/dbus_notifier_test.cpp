// Notifications on a real session bus, shown by a notification service that records them.

#include "shell/linux/dbus_notifier.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dbus_session.hpp"

// Sends messages through DbusNotifier to a recording service in a child process and compares what
// arrived. A message goes from show() over the bus to the recorder, which adds a line to a file
// that shown() reads back. A click takes the other way: user() writes a command to the recorder's
// input, the recorder signals on the bus, and the handler runs while the test iterates context_.
// Replies and signals are handled only during such iteration, so a test calls iterate_until() or
// iterate_for() before it checks their effects.
extern char** environ;

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRecorder = std::string(ZIVUZI_BUILD_DIR) + "/test-helpers/notification_recorder";

// The recording service, started on the test's bus; the user's clicks go to its standard input.
class Service {
 public:
  // Returns only after the service has said it is ready, so a test can send at once; a failed
  // start or ten seconds without that word throws.
  Service(const std::filesystem::path& record, bool markup) : record_(record) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the test's own pipe ends out of the child; the copies made by dup2 onto
    // 0 and 1 stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = kRecorder;
    std::string file = record.string();
    std::string flag = "--markup";
    // Without markup the third entry is null and ends the argument list early.
    char* argv[] = {program.data(), file.data(), markup ? flag.data() : nullptr, nullptr};
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // posix_spawn returns its error number, so the pipe ends can be closed before it is looked at.
    if (error != 0) throw std::runtime_error("cannot start " + program);
    // Bounded wait for its "ready".
    std::string said;
    char c = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said != "ready\n" && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is checked again even if the service stays
      // silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      // Since the test closed its copy of the write end, a service that dies early gives end of
      // file here, and the wait stops at once.
      if (::read(out[0], &c, 1) != 1) break;
      said += c;
    }
    ::close(out[0]);
    if (said != "ready\n") throw std::runtime_error("the notification service did not start");
  }
  // The input has to be closed first: waitpid has no time limit and relies on the service ending
  // when its input does.
  ~Service() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Returns once the line is in the pipe, before the service has acted on it, so callers run the
  // context afterwards.
  void user(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The recorded messages, one JSON text each.
  std::vector<std::string> shown() const {
    // The file is opened anew on each call, so repeated calls see it grow; before it exists the
    // list is empty.
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class DbusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zivuzi-notify-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    context_ = g_main_context_new();
    // GLib delivers signals and asynchronous results to the context that was the thread's default
    // when they were requested, so this comes before the connection is made.
    g_main_context_push_thread_default(context_);
    connection_ = bus_.connect();
  }
  void TearDown() override {
    // The notifier goes before the connection it was created with, and the context goes last,
    // after the remaining callbacks have run on it.
    notifier_.reset();
    g_object_unref(connection_);
    // Replies still on their way hold nothing but weak references; let them go.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    std::filesystem::remove_all(dir_);
  }

  // Created on first use and then kept, so a test decides whether a service is already running
  // when the notifier comes to life.
  DbusNotifier& notifier() {
    if (!notifier_) {
      RgbaImage icon{std::vector<std::uint8_t>(32 * 32 * 4, 255), 32, 32};
      // Four bytes a pixel, so index 3 is the alpha of the first one; 32 * 32 - 1 = 1023 pixels
      // stay opaque, the number the recorder must report.
      icon.pixels[3] = 0;  // one transparent pixel
      notifier_ = DbusNotifier::create(connection_, context_, icon, [this](std::string_view line) {
        errors_.emplace_back(line);
      });
    }
    return *notifier_;
  }

  // Runs the context until `done()` holds or five seconds have passed.
  bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // FALSE means the call does not block, which keeps the deadline effective; the short sleep
      // below avoids a busy loop.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more, so a condition met by the last iteration still counts.
    return done();
  }
  // Runs the context for a moment, for things that must not happen.
  void iterate_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Another program's message, from a connection of its own; whether the service took it.
  bool another_programs_message() {
    GDBusConnection* other = bus_.connect();
    GVariantBuilder no_actions;
    g_variant_builder_init(&no_actions, G_VARIANT_TYPE("as"));
    GVariantBuilder no_hints;
    g_variant_builder_init(&no_hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* answer = g_dbus_connection_call_sync(
        other, kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", "Mail", 0u, "", "New mail", "", &no_actions, &no_hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(other);
    if (answer == nullptr) return false;
    g_variant_unref(answer);
    return true;
  }

  // The bus lives as long as the fixture object, so it is still there when TearDown releases the
  // connection.
  test::DbusSession bus_;
  std::filesystem::path dir_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Shared ownership lets pending replies hold weak references, which find nothing once TearDown
  // has reset this.
  std::shared_ptr<DbusNotifier> notifier_;
  std::vector<std::string> errors_;
};

TEST_F(DbusNotifierTest, TheServiceShowsTitleTextIconAndTheClickAsDefaultAction) {
  Service service(dir_ / "shown.jsonl", false);
  int clicks = 0;
  notifier().show(
      {"Update available", "Version 1.5.0 <is> ready & waiting", [&] { ++clicks; }, "Install", {}});
  notifier().show({"Server stopped", "The server ended (signal 9).", {}, {}, {}});
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 2; }));
  // The image as the recorder describes it: a stride of 32 * 4 = 128 bytes, and 128 * 32 = 4096
  // bytes in all.
  const std::string icon =
      R"("image": {"width": 32, "height": 32, "stride": 128, "alpha": true, "bits": 8, )"
      R"("channels": 4, "bytes": 4096, "opaque": 1023})";
  const auto shown = service.shown();
  // Without body markup the text goes as it is.
  EXPECT_THAT(shown[0], HasSubstr(R"("app_name": "Kestrova Zivuzi", "replaces_id": 0, )"
                                  R"("app_icon": "", "summary": "Update available", )"
                                  R"("body": "Version 1.5.0 <is> ready & waiting", )"
                                  R"("actions": ["default", "Install"], )" +
                                  icon + R"(, "desktop_entry": "com.kestrova.zivuzi")"));
  // A message without a handler must offer no action at all, hence the empty list.
  EXPECT_THAT(shown[1], HasSubstr(R"("summary": "Server stopped", )"
                                  R"("body": "The server ended (signal 9).", "actions": [], )"));
  EXPECT_TRUE(errors_.empty());

  // The user clicks the first: its handler runs once, on this context.
  service.user("click 1");
  ASSERT_TRUE(iterate_until([&] { return clicks == 1; }));
  service.user("click 1");
  service.user("click 2");
  // Nothing signals that a click was ignored, so the test gives a wrong one a fixed time to
  // arrive.
  iterate_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clicks, 1) << "a closed message and one without a handler click nothing";
}

// The id a recorded message was shown with, and the id it replaced.
std::pair<std::string, std::string> ids_of(const std::string& line) {
  auto number_after = [&line](const std::string& key) {
    // The opening quote in the search keeps "id" from matching inside "replaces_id".
    const std::size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::string("?");
    // The 4 skips two quotes, the colon and the space. For "id": 3, the number starts six
    // characters after the match and runs up to the comma.
    const std::size_t from = at + key.size() + 4;
    return line.substr(from, line.find_first_of(",}", from) - from);
  };
  return {number_after("id"), number_after("replaces_id")};
}

TEST_F(DbusNotifierTest, AMessageReplacesTheLastOfItsKindOnly) {
  Service service(dir_ / "shown.jsonl", false);
  int clicks = 0;
  // Sent at once, before any answer: each waits for the id of the one before of its kind.
  notifier().show({"Update available", "1.5.0", [&] { ++clicks; }, "Install", "update"});
  notifier().show({"Server stopped", "signal 9", {}, {}, "server"});
  notifier().show({"Kestrova Zivuzi", "first answer", {}, {}, "update"});
  notifier().show({"Kestrova Zivuzi", "second answer", {}, {}, "update"});
  notifier().show({"Kestrova Zivuzi", "no kind", {}, {}, {}});
  // Five messages are sent but four arrive: "first answer" is still waiting for the id of "1.5.0"
  // when "second answer" takes its place.
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 4; }));
  // A fifth message, sent by mistake, would show up in this time.
  iterate_for(std::chrono::milliseconds(200));
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 4u) << "the answer replaced before it was shown is not sent";
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& line : shown) ids.push_back(ids_of(line));
  // Pairs of own id and replaced id, in order of arrival. "no kind" waits for nothing and so
  // overtakes "second answer", which comes last, replaces 1 and keeps that id.
  EXPECT_THAT(ids, ElementsAre(std::pair<std::string, std::string>("1", "0"),
                               std::pair<std::string, std::string>("2", "0"),
                               std::pair<std::string, std::string>("3", "0"),
                               std::pair<std::string, std::string>("1", "1")));
  EXPECT_THAT(shown[3], HasSubstr(R"("body": "second answer")"));
  // The replaced message's click went with it.
  service.user("click 1");
  iterate_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clicks, 0);

  // Once the service has closed it, the next of its kind is a new message.
  service.user("close 2");
  // The notifier has to learn of the closing before the next show(), and there is no visible sign
  // of it to wait for.
  iterate_for(std::chrono::milliseconds(300));
  notifier().show({"Server not started", "again", {}, {}, "server"});
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 5; }));
  // The replacement used up no new id, so the next is 4; the 0 shows that the closed message 2 is
  // not named as replaced.
  EXPECT_EQ(ids_of(service.shown()[4]), (std::pair<std::string, std::string>("4", "0")));
}

// The notification service restarts between two messages of a kind: the new one numbers its
// messages afresh, so the old id may be another program's message there. The next message is a
// new one; the one after it replaces that. Clicks are the new service's, on its own ids.
TEST_F(DbusNotifierTest, AfterTheServiceRestartedTheNextMessageReplacesNothing) {
  int old_clicks = 0;
  int new_clicks = 0;
  {
    Service first(dir_ / "first.jsonl", false);
    notifier().show({"Update available", "1.5.0", [&] { ++old_clicks; }, "Install", "update"});
    ASSERT_TRUE(iterate_until([&] { return first.shown().size() == 1; }));
    EXPECT_EQ(ids_of(first.shown()[0]), (std::pair<std::string, std::string>("1", "0")));
  }
  Service second(dir_ / "second.jsonl", false);
  // Another program's message, which the new service numbers 1, as the first had numbered ours.
  ASSERT_TRUE(another_programs_message());

  notifier().show({"Update available", "1.6.0", [&] { ++new_clicks; }, "Install", "update"});
  ASSERT_TRUE(iterate_until([&] { return second.shown().size() == 2; }));
  notifier().show({"Kestrova Zivuzi", "an answer", {}, {}, "update"});
  ASSERT_TRUE(iterate_until([&] { return second.shown().size() == 3; }));
  const auto shown = second.shown();
  EXPECT_THAT(shown[1], HasSubstr(R"("body": "1.6.0")"));
  EXPECT_EQ(ids_of(shown[1]), (std::pair<std::string, std::string>("2", "0")))
      << "the old service's id went to the new one";
  EXPECT_EQ(ids_of(shown[2]), (std::pair<std::string, std::string>("2", "2")));

  // The new service's click on its message 1 (the other program's) clicks nothing of ours.
  second.user("click 1");
  iterate_for(std::chrono::milliseconds(300));
  EXPECT_EQ(old_clicks + new_clicks, 0);
  notifier().show({"Update available", "1.6.0", [&] { ++new_clicks; }, "Install", "update"});
  ASSERT_TRUE(iterate_until([&] { return second.shown().size() == 4; }));
  second.user("click 2");
  ASSERT_TRUE(iterate_until([&] { return new_clicks == 1; }));
  EXPECT_EQ(old_clicks, 0);
}

// The service restarts after the notifier has asked who serves the name but before its message
// went: the answer names the old service, yet the message must not reach the new one with the
// old service's id.
TEST_F(DbusNotifierTest, AServiceThatRestartsWhileTheMessageIsOnItsWayGetsNoOldId) {
  auto first = std::make_unique<Service>(dir_ / "first.jsonl", false);
  notifier().show({"Update available", "1.5.0", {}, {}, "update"});
  ASSERT_TRUE(iterate_until([&] { return first->shown().size() == 1; }));
  EXPECT_EQ(ids_of(first->shown()[0]), (std::pair<std::string, std::string>("1", "0")));

  notifier().show({"Update available", "1.6.0", {}, {}, "update"});
  // One round of the context: the message is taken up and the name's owner asked; its answer
  // is not handled yet.
  g_main_context_iteration(context_, FALSE);
  // A call on the same connection after it: when it returns, the bus has answered the question
  // (with the first service), in order.
  GVariant* ping = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(ping, nullptr);
  g_variant_unref(ping);
  first.reset();
  Service second(dir_ / "second.jsonl", false);
  // Another program's message, which the new service numbers 1.
  ASSERT_TRUE(another_programs_message());

  ASSERT_TRUE(iterate_until([&] { return second.shown().size() == 2; }));
  EXPECT_THAT(second.shown()[1], HasSubstr(R"("body": "1.6.0")"));
  EXPECT_EQ(ids_of(second.shown()[1]), (std::pair<std::string, std::string>("2", "0")))
      << "the old service's id went to the new one";
  notifier().show({"Update available", "1.7.0", {}, {}, "update"});
  ASSERT_TRUE(iterate_until([&] { return second.shown().size() == 3; }));
  EXPECT_EQ(ids_of(second.shown()[2]), (std::pair<std::string, std::string>("2", "2")));
}

// With its second argument true the service starts with --markup. The angle brackets and the
// ampersand must then arrive as entities, while the backticks stay as they are; the first test
// sends such characters unchanged.
TEST_F(DbusNotifierTest, WithBodyMarkupTheTextIsEscaped) {
  Service service(dir_ / "shown.jsonl", true);
  notifier().show({"Update failed", "`404 <unknown status code>` & more", {}, {}, {}});
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 1; }));
  EXPECT_THAT(service.shown()[0],
              HasSubstr(R"("body": "`404 &lt;unknown status code&gt;` &amp; more")"));
}

TEST_F(DbusNotifierTest, OnlyTheServiceThatShowedAMessageCanClickIt) {
  Service service(dir_ / "shown.jsonl", false);
  int clicks = 0;
  notifier().show({"Update available", "1.5.0", [&] { ++clicks; }, {}, {}});
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 1; }));
  // Another program on the bus sends the service's signal, to us and to everyone.
  GDBusConnection* other = bus_.connect();
  const char* us = g_dbus_connection_get_unique_name(connection_);
  // The unique name addresses the signal to the notifier's connection alone; a null destination
  // broadcasts it.
  for (const char* destination : {us, static_cast<const char*>(nullptr)}) {
    // The arguments are those of a real click on message 1, so the sender is what tells the two
    // apart. The call takes over the floating variant, which needs no release.
    ASSERT_TRUE(g_dbus_connection_emit_signal(other, destination, kNotificationsPath,
                                              kNotificationsInterface, "ActionInvoked",
                                              g_variant_new("(us)", 1u, "default"), nullptr));
  }
  // Emitting only queues the signals; flushing sends them out before the wait below begins.
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  iterate_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clicks, 0);
  g_object_unref(other);
  // The real click still works, which shows that the handler was in place all along and the forged
  // signals were ignored.
  service.user("click 1");
  EXPECT_TRUE(iterate_until([&] { return clicks == 1; }));
}

TEST_F(DbusNotifierTest, WithoutAServiceItSaysSoOnceAndGoesOn) {
  notifier().show({"Server stopped", "one", {}, {}, {}});
  notifier().show({"Server stopped", "two", {}, {}, {}});
  ASSERT_TRUE(iterate_until([&] { return !errors_.empty(); }));
  // Leaves time for the second message to fail as well, so the check for exactly one line covers
  // both.
  iterate_for(std::chrono::milliseconds(300));
  ASSERT_THAT(errors_, ElementsAre(StartsWith("[zivuzi-shell] Notifications are off: ")));
  EXPECT_THAT(errors_[0], HasSubstr("org.freedesktop.Notifications"));
  EXPECT_EQ(errors_[0].back(), '\n');
  // GLib puts this prefix before errors that come from the bus; the line for the user must not
  // contain it.
  EXPECT_EQ(errors_[0].find("GDBus.Error"), std::string::npos);
  // A service that comes later is used.
  Service service(dir_ / "shown.jsonl", false);
  notifier().show({"Server stopped", "three", {}, {}, {}});
  ASSERT_TRUE(iterate_until([&] { return service.shown().size() == 1; }));
  EXPECT_THAT(service.shown()[0], HasSubstr(R"("body": "three")"));
  // The earlier failure has not turned the notifier off for good, and the later success adds no
  // line.
  EXPECT_EQ(errors_.size(), 1u);
}

}  // namespace
}  // namespace zivuzi::shell
