// Soak run of the whole program with a stand-in server (bench/soak_server.cpp, placed beside a
// copy of the program as `hublet`). Prints figures against the goals (no server outlives its
// program, never two servers, every killed server started again, exactly one instance, no lost
// or broken line). It never fails on a time or a rate; it exits with status 1 when one of those
// goals is missed.
//
//   bench/soak [--program=PATH] [--cycles=100] [--signal-cycles=10] [--kill-cycles=20]
//              [--server-kills=50] [--kills-per-program=5] [--idle-seconds=120] [--seed=N]
//              [--launch-rounds=5] [--launches=20] [--lines=1000000] [--budget=1500]
//
// A count of 0 (or --lines=0) leaves that step out.
//
// Needs a session bus and a free port 9876: run it through tests/e2e/isolated.sh. Every wait is
// bounded, and the whole run stops after --budget seconds, whatever is left undone.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak_lines.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStatusId = 2;  // the menu's status line
constexpr int kQuitId = 8;

struct Options {
  std::string program;
  std::string server;
  int cycles = 100;
  int signal_cycles = 10;
  int kill_cycles = 20;
  int server_kills = 50;
  int kills_per_program = 5;
  int idle_seconds = 120;
  unsigned seed = 0;  // 0: a random one (printed, so that a run can be repeated)
  int launch_rounds = 5;
  int launches = 20;
  long lines = 1000000;
  int budget_seconds = 1500;
};

Clock::time_point g_budget_end;

// Now plus `limit`, but never past the end of the whole run's budget.
Clock::time_point bounded(Clock::duration limit) {
  return std::min(Clock::now() + limit, g_budget_end);
}
bool out_of_budget() { return Clock::now() >= g_budget_end; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls `condition` every 10 ms until it holds or `deadline` passes.
template <typename Condition>
bool wait_until(Clock::time_point deadline, Condition condition) {
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The bench's own directories and the environment of every program it starts.
class Sandbox {
 public:
  explicit Sandbox(const Options& options) {
    std::random_device random;
    mark_ = std::to_string(random()) + std::to_string(::getpid());
    root_ = fs::temp_directory_path() / ("zivuzi-soak-" + std::to_string(::getpid()));
    for (const char* sub : {"home", "data", "run", "bin", "install/resources/icons", "records"}) {
      fs::create_directories(root_ / sub);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    const fs::path build = fs::path(options.program).parent_path();
    fs::copy_file(options.program, root_ / "install/zivuzi");
    fs::copy_file(build / "zivuzi-watch", root_ / "install/zivuzi-watch");
    fs::copy_file(options.server, root_ / "install/hublet");
    for (const char* image : {"tray-dark.png", "tray-light.png", "tray-outlined.png"}) {
      const fs::path from = build / "resources/icons" / image;
      if (fs::exists(from)) fs::copy_file(from, root_ / "install/resources/icons" / image);
    }
    // The browser: each opened address is one line.
    std::ofstream opener(root_ / "bin/xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$SOAK_DIR/opened\"\n";
    opener.close();
    fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
  }
  ~Sandbox() {
    kill_all();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string program() const { return (root_ / "install/zivuzi").string(); }
  fs::path records() const { return root_ / "records"; }
  fs::path data_dir() const { return root_ / "data/com.kestrova.zivuzi"; }
  fs::path log_path() const { return data_dir() / "zivuzi.log"; }

  std::vector<std::string> env(const std::string& mode, long lines) const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const auto replaced = {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "PATH=", "DISPLAY="};
      if (std::none_of(replaced.begin(), replaced.end(),
                       [&](const char* name) { return text.starts_with(name); })) {
        entries.emplace_back(text);
      }
    }
    const char* path = std::getenv("PATH");
    entries.push_back("HOME=" + (root_ / "home").string());
    entries.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    entries.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    entries.push_back("PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    entries.push_back("SOAK_DIR=" + records().string());
    entries.push_back("SOAK_MODE=" + mode);
    entries.push_back("SOAK_LINES=" + std::to_string(lines));
    entries.push_back("ZIVUZI_SOAK_MARK=" + mark_);
    return entries;
  }

  // Live (not zombie) processes started from this sandbox whose executable is named `name`.
  std::vector<pid_t> processes(const std::string& name) const {
    std::vector<pid_t> found;
    const std::string needle = "ZIVUZI_SOAK_MARK=" + mark_;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid_text = entry.path().filename();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      // The short name first: it rules out nearly every process at the cost of a small read, so
      // that the list can be looked at often.
      std::ifstream comm_file(entry.path() / "comm");
      std::string comm;
      std::getline(comm_file, comm);
      if (comm != name.substr(0, 15)) continue;
      std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
      std::string variables((std::istreambuf_iterator<char>(environ_file)), {});
      bool marked = false;
      for (std::size_t at = 0; at < variables.size();) {
        const std::size_t end = variables.find('\0', at);
        if (variables.compare(at, end - at, needle) == 0) marked = true;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (!marked) continue;
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
      const std::size_t paren = stat.rfind(')');
      if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) continue;
      std::error_code link_error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
      if (link_error || exe.filename() != name) continue;
      found.push_back(std::stoi(pid_text));
    }
    return found;
  }

  void kill_all() const {
    for (const char* name : {"zivuzi", "zivuzi-watch", "hublet"}) {
      for (pid_t pid : processes(name)) ::kill(pid, SIGKILL);
    }
  }

  std::size_t record_lines(const std::string& name) const {
    std::ifstream file(records() / name);
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) ++count;
    return count;
  }
  void clear_records() const {
    std::error_code ignored;
    for (const char* name : {"starts", "opened", "drained", "flooded", "requests"}) {
      fs::remove(records() / name, ignored);
    }
  }

 private:
  fs::path root_;
  std::string mark_;
};

class Bus {
 public:
  Bus() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      std::fprintf(stderr, "no session bus: %s (run through tests/e2e/isolated.sh)\n",
                   error->message);
      std::exit(1);
    }
  }
  ~Bus() { g_object_unref(bus_); }

  static std::string item_of(pid_t pid) {
    return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  }

  bool has_owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The unique name that owns `name`, or "" when nobody does.
  std::string owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (reply == nullptr) return {};
    const char* unique = nullptr;
    g_variant_get(reply, "(&s)", &unique);
    std::string text = unique;
    g_variant_unref(reply);
    return text;
  }

  std::vector<std::string> tray_items() {
    std::vector<std::string> items;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr);
    if (reply == nullptr) return items;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const char* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      if (std::string_view(name).starts_with("org.kde.StatusNotifierItem-")) items.push_back(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return items;
  }

  std::string label(const std::string& item, int id) {
    GVariant* reply = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                           g_variant_new("(is)", id, "label"));
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // Chooses Quit, as a click in the menu does.
  bool quit(const std::string& item) {
    if (label(item, kQuitId) != "Quit") return false;
    GVariant* reply =
        call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", kQuitId, "clicked", g_variant_new_string(""), 0u));
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  GVariant* call(const std::string& dest, const char* path, const char* interface,
                 const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
};

pid_t spawn(const std::string& program, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // Standard streams go nowhere: a program that talks would only blur the figures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(error));
    std::exit(1);
  }
  return pid;
}

// "exit N", "signal N", or "did not end" (then it is killed).
std::string wait_end(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  const bool ended = wait_until(deadline, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "did not end";
  }
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
  return "other";
}

// Servers left once a program has ended: those still alive at once, and those still alive 2 s
// later (orphans; they are killed so the next round finds the port free).
struct Leftovers {
  int at_end = 0;
  int orphaned = 0;
};

Leftovers servers_left(const Sandbox& sandbox) {
  Leftovers left;
  left.at_end = static_cast<int>(sandbox.processes("hublet").size());
  if (left.at_end > 0) {
    wait_until(Clock::now() + 2s, [&] { return sandbox.processes("hublet").empty(); });
    const auto orphans = sandbox.processes("hublet");
    left.orphaned = static_cast<int>(orphans.size());
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
    wait_until(Clock::now() + 2s, [&] { return sandbox.processes("hublet").empty(); });
  }
  return left;
}

void print_statuses(const std::map<std::string, int>& statuses) {
  std::printf("  program exit statuses:");
  for (const auto& [status, count] : statuses) std::printf(" %s x%d;", status.c_str(), count);
  std::printf("\n");
}

struct Goals {
  int orphaned = 0;
  int cycles_done = 0;
  int extra_instances = 0;
  int launch_rounds_done = 0;
  int two_servers = 0;
  int kill_cycles_done = 0;
  // The server-kill round: kills not followed by a new server and "Running", the most servers the
  // process list ever showed at once, "Running" with another server beside the new one, programs
  // that did not end after Quit.
  int kills_done = 0;
  int kills_not_restarted = 0;
  std::size_t most_servers_seen = 0;
  int not_alone_at_running = 0;
  int quit_failed = 0;
  int runs_not_up = 0;  // runs of the program that never showed a tray item and a running server
  long lost = -1;
  long broken = -1;
  bool order_kept = false;
  bool drained = false;
};

// Start -> "Running" -> end, `count` times; the end is Quit (signal 0) or the given signal.
void run_cycles(Sandbox& sandbox, Bus& bus, int count, int end_signal, Goals& goals) {
  if (count <= 0 || out_of_budget()) return;
  std::map<std::string, int> statuses;
  int done = 0;
  int no_tray = 0;
  int no_running = 0;
  Leftovers total;
  std::vector<double> to_running;
  for (int i = 0; i < count && !out_of_budget(); ++i) {
    const auto start = Clock::now();
    const pid_t pid = spawn(sandbox.program(), sandbox.env("serve", 0));
    const std::string item = Bus::item_of(pid);
    if (!wait_until(bounded(10s), [&] { return bus.has_owner(item); })) ++no_tray;
    if (wait_until(bounded(20s), [&] { return bus.label(item, kStatusId) == "Running"; })) {
      to_running.push_back(ms_since(start));
    } else {
      ++no_running;
    }
    if (end_signal == 0) {
      bus.quit(item);
    } else {
      ::kill(pid, end_signal);
    }
    ++statuses[wait_end(pid, bounded(10s))];
    const Leftovers left = servers_left(sandbox);
    total.at_end += left.at_end;
    total.orphaned += left.orphaned;
    ++done;
  }
  std::sort(to_running.begin(), to_running.end());
  const std::string how =
      end_signal == 0 ? "Quit" : std::string("SIG") + ::sigabbrev_np(end_signal);
  std::printf("start -> \"Running\" -> %s: %d of %d cycles\n", how.c_str(), done, count);
  std::printf("  no tray item: %d, never \"Running\": %d, median time to \"Running\": %.0f ms\n",
              no_tray, no_running, to_running.empty() ? -1.0 : to_running[to_running.size() / 2]);
  print_statuses(statuses);
  std::printf("  servers alive at the moment their program had ended: %d\n", total.at_end);
  std::printf("  servers that outlived their program (alive 2 s later): %d\n", total.orphaned);
  goals.orphaned += total.orphaned;
  goals.cycles_done += done;
}

bool alive(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") != 0;
}

std::size_t count_lines_with(const fs::path& path, std::string_view text) {
  std::ifstream log(path, std::ios::binary);
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) count += line.find(text) != line.npos ? 1 : 0;
  return count;
}

// Start -> "Running" -> SIGKILL, `count` times, each start right after the kill before. Every
// other cycle the program's watcher is killed first, so that its server is left behind and the
// next start has to end it. At each "Running": how many servers run, and whether the killed
// program's server still does. The last program quits.
void run_kill_cycles(Sandbox& sandbox, Bus& bus, int count, Goals& goals) {
  if (count <= 0 || out_of_budget()) return;
  std::error_code ignored;
  fs::remove(sandbox.log_path(), ignored);
  int done = 0;
  int no_running = 0;
  int two_servers = 0;
  int previous_alive = 0;
  int left_behind = 0;
  std::size_t most_servers = 0;
  std::vector<double> to_running;
  std::vector<pid_t> previous;
  for (int i = 0; i <= count && !out_of_budget(); ++i) {
    const auto start = Clock::now();
    const pid_t pid = spawn(sandbox.program(), sandbox.env("serve", 0));
    const std::string item = Bus::item_of(pid);
    if (wait_until(bounded(20s), [&] { return bus.label(item, kStatusId) == "Running"; })) {
      to_running.push_back(ms_since(start));
    } else {
      ++no_running;
    }
    const auto servers = sandbox.processes("hublet");
    most_servers = std::max(most_servers, servers.size());
    if (servers.size() > 1) ++two_servers;
    for (pid_t old : previous) previous_alive += alive(old) ? 1 : 0;
    previous = servers;
    if (i == count) {
      bus.quit(item);
      wait_end(pid, bounded(10s));
      break;
    }
    if (i % 2 == 1) {
      for (pid_t watcher : sandbox.processes("zivuzi-watch")) ::kill(watcher, SIGKILL);
      ++left_behind;
    }
    ::kill(pid, SIGKILL);
    wait_end(pid, bounded(10s));
    ++done;
  }
  const Leftovers left = servers_left(sandbox);
  std::sort(to_running.begin(), to_running.end());
  std::printf("start -> \"Running\" -> SIGKILL, next start at once: %d of %d cycles\n", done,
              count);
  std::printf("  never \"Running\": %d, median time to \"Running\": %.0f ms\n", no_running,
              to_running.empty() ? -1.0 : to_running[to_running.size() / 2]);
  std::printf(
      "  servers left behind on purpose (watcher killed too): %d; ended by the next start "
      "(log lines): %zu\n",
      left_behind, count_lines_with(sandbox.log_path(), "Ended a server left running"));
  std::printf(
      "  at \"Running\": most servers at once %zu, starts with two or more: %d, killed "
      "program's server still alive: %d\n",
      most_servers, two_servers, previous_alive);
  std::printf("  servers that outlived the last program (alive 2 s later): %d\n", left.orphaned);
  goals.orphaned += previous_alive + left.orphaned;
  goals.two_servers += two_servers;
  goals.kill_cycles_done += done;
  fs::remove(sandbox.log_path(), ignored);
}

// Every change of the menu's status line, as the program announces it on the bus
// (com.canonical.dbusmenu ItemsPropertiesUpdated), with the time it arrived. Its own connection
// and thread, so that no change is missed while the bench waits or sleeps elsewhere.
class StatusWatch {
 public:
  struct Change {
    Clock::time_point at;
    std::string sender;
    std::string label;
  };

  StatusWatch() : context_(g_main_context_new()) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [this] { return ready_ != 0; });
    if (ready_ < 0) {
      std::fprintf(stderr, "cannot watch the status line on the session bus\n");
      std::exit(1);
    }
  }
  ~StatusWatch() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return changes_.size();
  }

  // The label `sender` showed last, among the changes before `before` ("" if none).
  std::string label_before(const std::string& sender, std::size_t before) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = std::min(before, changes_.size()); i > 0; --i) {
      if (changes_[i - 1].sender == sender) return changes_[i - 1].label;
    }
    return {};
  }

  // The first "Running" from `sender` that follows another label, among the changes from index
  // `from` on: the status reading "Running" again after something made it leave "Running".
  std::optional<Clock::time_point> running_again(const std::string& sender, std::size_t from) {
    std::lock_guard lock(mutex_);
    bool left = false;
    for (std::size_t i = from; i < changes_.size(); ++i) {
      if (changes_[i].sender != sender) continue;
      if (changes_[i].label != "Running") {
        left = true;
      } else if (left) {
        return changes_[i].at;
      }
    }
    return std::nullopt;
  }

 private:
  static void on_signal(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                        GVariant* args, gpointer data) {
    auto* self = static_cast<StatusWatch*>(data);
    const auto at = Clock::now();
    GVariantIter* updated = nullptr;
    GVariantIter* removed = nullptr;
    g_variant_get(args, "(a(ia{sv})a(ias))", &updated, &removed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(updated, "(i@a{sv})", &id, &properties)) {
      const char* label = nullptr;
      if (id == kStatusId && g_variant_lookup(properties, "label", "&s", &label)) {
        std::lock_guard lock(self->mutex_);
        self->changes_.push_back({at, sender != nullptr ? sender : "", label});
      }
      g_variant_unref(properties);
    }
    g_variant_iter_free(updated);
    g_variant_iter_free(removed);
  }

  void run() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (connection != nullptr) {
      subscription = g_dbus_connection_signal_subscribe(
          connection, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
      // One call answered by the bus after the subscription: its match rule is in place.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = connection != nullptr ? 1 : -1;
    }
    ready_changed_.notify_all();
    while (connection != nullptr && !stop_) g_main_context_iteration(context_, TRUE);
    if (connection != nullptr) {
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  int ready_ = 0;
  std::vector<Change> changes_;
};

// Looks at the process list every 10 ms on a thread of its own and keeps the most servers it
// ever found running at once.
class ServerSampler {
 public:
  explicit ServerSampler(const Sandbox& sandbox) : sandbox_(sandbox), thread_([this] { run(); }) {}
  ~ServerSampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    end_ = Clock::now();
  }
  std::size_t most() const { return most_; }
  long samples() const { return samples_; }
  long samples_with_two() const { return with_two_; }
  double interval_ms() const {
    return samples_ > 0 ? std::chrono::duration<double, std::milli>(end_ - start_).count() /
                              static_cast<double>(samples_)
                        : -1;
  }

 private:
  void run() {
    while (!stop_) {
      const std::size_t servers = sandbox_.processes("hublet").size();
      most_ = std::max<std::size_t>(most_, servers);
      ++samples_;
      if (servers >= 2) ++with_two_;
      std::this_thread::sleep_for(10ms);
    }
  }

  const Sandbox& sandbox_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point end_ = start_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::atomic<long> samples_{0};
  std::atomic<long> with_two_{0};
  std::thread thread_;
};

// The delay before the n-th start again in a row (ends without ten minutes of answering in
// between): at once, then 1 s doubling up to 5 min. Only the bound of the waits.
Clock::duration restart_delay_bound(int ends) {
  if (ends <= 1) return 0s;
  long seconds = 1;
  for (int n = 2; n < ends && seconds < 300; ++n) seconds *= 2;
  return std::chrono::seconds(std::min(seconds, 300L));
}

// A server of this sandbox other than `old`, once one runs (-1 when none came by `deadline`).
pid_t next_server(const Sandbox& sandbox, pid_t old, Clock::time_point deadline) {
  pid_t found = -1;
  for (;;) {
    for (pid_t pid : sandbox.processes("hublet")) {
      if (pid != old) found = pid;
    }
    if (found > 0 || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(2ms);
  }
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

std::vector<std::string> log_lines_with(const fs::path& path, std::string_view text) {
  std::vector<std::string> found;
  std::ifstream log(path, std::ios::binary);
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != line.npos) found.push_back(line);
  }
  return found;
}

struct ServerKill {
  bool during_start = false;    // chosen: at a random moment 0-200 ms after the server appeared
  bool before_running = false;  // found: the status did not read "Running" yet when it came
  bool new_server = false;
  bool running_again = false;
  bool chained = false;  // the next kill came during the next start, before "Running"
  double to_running_ms = -1;
  std::string delay;  // as the log gives it: "at once", "in 4 s"
};

// `total` kills (SIGKILL) of the running server at random moments, `per_program` in each run of
// the program, which then quits through the menu. Most kills come 0-2 s after "Running"; about a
// fifth during a start, 0-200 ms after the new server appeared. Every end counts for the
// program's back-off (nothing here answers for ten minutes), so a run of 5 kills waits 0, 1, 2,
// 4 and 8 s before its starts again.
void run_server_kills(Sandbox& sandbox, Bus& bus, int total, int per_program, unsigned seed,
                      Goals& goals) {
  if (total <= 0 || per_program <= 0 || out_of_budget()) return;
  const auto round_start = Clock::now();
  std::mt19937 random(seed);
  std::vector<bool> during_start(static_cast<std::size_t>(total), false);
  for (int i = 0; i < total / 5; ++i) during_start[static_cast<std::size_t>(i)] = true;
  std::shuffle(during_start.begin(), during_start.end(), random);
  auto uniform_ms = [&](int most) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(random));
  };

  StatusWatch watch;
  ServerSampler sampler(sandbox);
  std::vector<ServerKill> kills;
  std::map<std::string, int> quit_statuses;
  std::map<std::string, int> delays_seen;
  std::map<std::string, std::vector<double>> to_running_by_delay;
  std::vector<double> overheads;
  std::vector<double> quit_ms;
  Leftovers left_total;
  int programs = 0;
  int not_alone = 0;
  int runnings_checked = 0;
  std::size_t starting_again_lines = 0;
  std::size_t ended_lines = 0;
  std::size_t listening_lines = 0;
  std::printf(
      "server killed %d times at random moments, %d kills per run of the program (seed %u)\n",
      total, per_program, seed);
  std::error_code ignored;
  while (static_cast<int>(kills.size()) < total && !out_of_budget()) {
    ++programs;
    fs::remove(sandbox.log_path(), ignored);
    sandbox.clear_records();
    const std::size_t first_kill = kills.size();
    const int here = std::min(per_program, total - static_cast<int>(first_kill));
    const pid_t pid = spawn(sandbox.program(), sandbox.env("serve", 0));
    const std::string item = Bus::item_of(pid);
    std::string owner;
    wait_until(bounded(10s), [&] { return !(owner = bus.owner(item)).empty(); });
    pid_t server = next_server(sandbox, -1, bounded(20s));
    bool healthy = !owner.empty() && server > 0;
    if (healthy && !during_start[first_kill]) {
      healthy = wait_until(bounded(20s), [&] { return bus.label(item, kStatusId) == "Running"; });
    }
    if (!healthy) {
      ++goals.runs_not_up;
      std::printf("  run %d: no tray item, no server or never \"Running\"; the round ends\n",
                  programs);
      ::kill(pid, SIGKILL);
      wait_end(pid, bounded(10s));
      servers_left(sandbox);
      break;
    }
    int ends = 0;
    for (int k = 0; k < here && healthy && !out_of_budget(); ++k) {
      const std::size_t index = first_kill + static_cast<std::size_t>(k);
      ServerKill kill;
      kill.during_start = during_start[index];
      std::this_thread::sleep_for(uniform_ms(kill.during_start ? 200 : 2000));
      const std::size_t mark = watch.count();
      const auto killed_at = Clock::now();
      kill.before_running = watch.label_before(owner, mark) != "Running";
      ::kill(server, SIGKILL);
      const Clock::duration limit = restart_delay_bound(++ends) + 20s;
      const pid_t next = next_server(sandbox, server, bounded(limit));
      kill.new_server = next > 0;
      const bool next_during_start = k + 1 < here && during_start[index + 1];
      if (kill.new_server && next_during_start) {
        kill.chained = true;  // its "Running" is looked for once the program has settled
      } else if (kill.new_server) {
        std::optional<Clock::time_point> running;
        wait_until(bounded(limit),
                   [&] { return (running = watch.running_again(owner, mark)).has_value(); });
        if (running) {
          kill.running_again = true;
          kill.to_running_ms =
              std::chrono::duration<double, std::milli>(*running - killed_at).count();
          // At that "Running": the new server runs, and nothing beside it.
          const auto servers = sandbox.processes("hublet");
          ++runnings_checked;
          if (servers.size() != 1 || servers.front() != next) ++not_alone;
        }
      }
      healthy = kill.new_server && (kill.chained || kill.running_again);
      server = next;
      kills.push_back(kill);
    }
    // A kill followed by one during the next start: the start after that read "Running".
    for (std::size_t i = first_kill; i < kills.size(); ++i) {
      if (kills[i].chained) kills[i].running_again = healthy;
    }
    const auto quit_at = Clock::now();
    bus.quit(item);
    const std::string status = wait_end(pid, bounded(10s));
    if (status == "exit 0") quit_ms.push_back(ms_since(quit_at));
    ++quit_statuses[status];
    if (status != "exit 0") ++goals.quit_failed;
    const Leftovers left = servers_left(sandbox);
    left_total.at_end += left.at_end;
    left_total.orphaned += left.orphaned;

    // The log: one end with its delay per kill, then the start again and the new server's line.
    const auto ended = log_lines_with(sandbox.log_path(), "; starting it again ");
    ended_lines += ended.size();
    starting_again_lines +=
        log_lines_with(sandbox.log_path(), "[zivuzi-shell] Starting the server again").size();
    listening_lines += log_lines_with(sandbox.log_path(), "soak server listening").size();
    std::string delays;
    for (std::size_t i = 0; i < ended.size(); ++i) {
      const std::string delay = ended[i].substr(ended[i].rfind("starting it again ") + 18);
      ++delays_seen[delay];
      delays += (i > 0 ? ", " : "") + delay;
      const std::size_t index = first_kill + i;
      if (index >= kills.size()) continue;
      kills[index].delay = delay;
      if (kills[index].to_running_ms < 0) continue;
      to_running_by_delay[delay].push_back(kills[index].to_running_ms);
      const double delay_ms = delay == "at once" ? 0 : 1000 * std::atof(delay.c_str() + 3);
      overheads.push_back(kills[index].to_running_ms - delay_ms);
    }
    std::string times;
    int during = 0;
    for (std::size_t i = first_kill; i < kills.size(); ++i) {
      during += kills[i].during_start ? 1 : 0;
      times += (i > first_kill ? " " : "") +
               (kills[i].chained ? std::string("(chained)")
                                 : std::to_string(std::lround(kills[i].to_running_ms)));
    }
    std::printf(
        "  run %d: %zu kills (%d during a start); delays: %s; kill -> \"Running\" ms: %s; "
        "Quit: %s, servers left %d\n",
        programs, kills.size() - first_kill, during, delays.c_str(), times.c_str(), status.c_str(),
        left.orphaned);
  }
  sampler.stop();

  int during = 0;
  int before_running = 0;
  int new_servers = 0;
  int running_again = 0;
  int chained = 0;
  std::vector<double> to_running;
  for (const ServerKill& kill : kills) {
    during += kill.during_start ? 1 : 0;
    before_running += kill.before_running ? 1 : 0;
    new_servers += kill.new_server ? 1 : 0;
    running_again += kill.running_again ? 1 : 0;
    chained += kill.chained ? 1 : 0;
    if (kill.to_running_ms >= 0) to_running.push_back(kill.to_running_ms);
  }
  const int done = static_cast<int>(kills.size());
  std::printf(
      "  kills: %d of %d in %d runs of the program, %.0f s; %d chosen during a start, "
      "%d came before the status read \"Running\"\n",
      done, total, programs, ms_since(round_start) / 1000, during, before_running);
  std::printf(
      "  followed by a new server: %d of %d; by \"Running\" again: %d of %d (%d of them "
      "after the next start, which was killed as well)\n",
      new_servers, done, running_again, done, chained);
  std::printf(
      "  process list looked at %ld times (every %.1f ms): most servers at once %zu, "
      "looks with two or more %ld\n",
      sampler.samples(), sampler.interval_ms(), sampler.most(), sampler.samples_with_two());
  std::printf("  at \"Running\" after a kill: the new server alone %d of %d\n",
              runnings_checked - not_alone, runnings_checked);
  std::printf(
      "  log: ends with their delay %zu, \"Starting the server again\" %zu, servers' "
      "\"listening\" lines %zu (for %d kills and %d first starts)\n",
      ended_lines, starting_again_lines, listening_lines, done, programs);
  std::printf("  delays seen:");
  for (const auto& [delay, count] : delays_seen) std::printf(" %s x%d;", delay.c_str(), count);
  std::printf("\n  kill -> \"Running\" again: median %.0f ms, max %.0f ms (%zu restarts)\n",
              median_of(to_running),
              to_running.empty() ? -1.0 : *std::max_element(to_running.begin(), to_running.end()),
              to_running.size());
  for (const auto& [delay, times] : to_running_by_delay) {
    std::printf("    delay %-8s x%-3zu median %6.0f ms, max %6.0f ms\n", delay.c_str(),
                times.size(), median_of(times), *std::max_element(times.begin(), times.end()));
  }
  std::printf("    beyond the delay: median %.0f ms, max %.0f ms\n", median_of(overheads),
              overheads.empty() ? -1.0 : *std::max_element(overheads.begin(), overheads.end()));
  print_statuses(quit_statuses);
  std::printf("  Quit to the program's end: median %.0f ms, max %.0f ms\n", median_of(quit_ms),
              quit_ms.empty() ? -1.0 : *std::max_element(quit_ms.begin(), quit_ms.end()));
  std::printf(
      "  after Quit: servers alive when their program had ended %d, alive 2 s later "
      "(orphans) %d\n",
      left_total.at_end, left_total.orphaned);
  goals.kills_done += done;
  goals.kills_not_restarted += done - running_again;
  goals.most_servers_seen = std::max(goals.most_servers_seen, sampler.most());
  goals.not_alone_at_running += not_alone;
  goals.orphaned += left_total.orphaned;
  fs::remove(sandbox.log_path(), ignored);
}

// Context switches of one thread (each voluntary one is a wait, so one wake-up after it) and the
// processor time it has used.
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
  long long cpu_ns = 0;
};

std::map<pid_t, ThreadSwitches> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadSwitches> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ThreadSwitches counts;
    bool read = false;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) counts.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:")) {
        counts.voluntary = std::atol(line.c_str() + 24);
        read = true;
      }
      if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        counts.involuntary = std::atol(line.c_str() + 27);
      }
    }
    std::ifstream(task.path() / "schedstat") >> counts.cpu_ns;
    if (read) threads[std::stoi(task.path().filename())] = counts;
  }
  return threads;
}

// The switches of every thread of one process over a window, sampled often: threads that start
// in the window count from zero; what a thread does between its last sample and its end is not
// seen (the count of threads that ended tells whether that matters).
class SwitchTally {
 public:
  explicit SwitchTally(pid_t pid) : pid_(pid) {
    for (const auto& [tid, counts] : thread_switches(pid)) threads_[tid] = {counts, counts, true};
  }
  void sample() {
    present_.clear();
    for (const auto& [tid, counts] : thread_switches(pid_)) {
      present_.push_back(tid);
      auto [at, added] = threads_.try_emplace(tid, Seen{{counts.name, 0, 0}, counts, false});
      at->second.last = counts;
    }
  }
  struct Totals {
    long voluntary = 0;
    long involuntary = 0;
    int threads_at_start = 0;
    int started = 0;
    int ended = 0;
    double cpu_ms = 0;
  };
  Totals totals() const {
    Totals t;
    for (const auto& [tid, seen] : threads_) {
      t.voluntary += seen.last.voluntary - seen.first.voluntary;
      t.involuntary += seen.last.involuntary - seen.first.involuntary;
      t.cpu_ms += static_cast<double>(seen.last.cpu_ns - seen.first.cpu_ns) / 1e6;
      t.threads_at_start += seen.at_start ? 1 : 0;
      t.started += seen.at_start ? 0 : 1;
      t.ended += std::find(present_.begin(), present_.end(), tid) == present_.end() ? 1 : 0;
    }
    return t;
  }
  void print_threads(double minutes) const {
    for (const auto& [tid, seen] : threads_) {
      std::printf(
          "      thread %-7d %-16s %5ld voluntary (%5.1f/min), %4ld involuntary, %7.3f ms%s\n", tid,
          seen.last.name.c_str(), seen.last.voluntary - seen.first.voluntary,
          static_cast<double>(seen.last.voluntary - seen.first.voluntary) / minutes,
          seen.last.involuntary - seen.first.involuntary,
          static_cast<double>(seen.last.cpu_ns - seen.first.cpu_ns) / 1e6,
          seen.at_start ? "" : " (started in the window)");
    }
  }

 private:
  struct Seen {
    ThreadSwitches first;
    ThreadSwitches last;
    bool at_start = false;
  };
  pid_t pid_;
  std::map<pid_t, Seen> threads_;
  std::vector<pid_t> present_;
};

// The program left alone at "Running" for `seconds`: the wake-ups of its threads (voluntary
// context switches) per minute, and those of the watcher and of the stand-in server beside it.
void run_idle(Sandbox& sandbox, Bus& bus, int seconds) {
  if (seconds <= 0 || out_of_budget()) return;
  std::error_code ignored;
  fs::remove(sandbox.log_path(), ignored);
  sandbox.clear_records();
  const pid_t pid = spawn(sandbox.program(), sandbox.env("serve", 0));
  const std::string item = Bus::item_of(pid);
  const bool running =
      wait_until(bounded(20s), [&] { return bus.label(item, kStatusId) == "Running"; });
  // The update cycle's first check comes 5 s after "Running"; what follows is the idle state.
  constexpr auto kSettle = 15s;
  std::this_thread::sleep_for(std::min<Clock::duration>(kSettle, g_budget_end - Clock::now()));
  const auto watchers = sandbox.processes("zivuzi-watch");
  const auto servers = sandbox.processes("hublet");
  const pid_t watcher = watchers.empty() ? -1 : watchers.front();
  const pid_t server = servers.empty() ? -1 : servers.front();
  const std::size_t log_lines_before = count_lines_with(sandbox.log_path(), "");
  const std::size_t requests_before = sandbox.record_lines("requests");
  SwitchTally program_tally(pid);
  SwitchTally watcher_tally(watcher);
  SwitchTally server_tally(server);
  const auto start = Clock::now();
  const auto end = bounded(std::chrono::seconds(seconds));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(200ms, end - Clock::now()));
    program_tally.sample();
    watcher_tally.sample();
    server_tally.sample();
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  const std::size_t requests = sandbox.record_lines("requests") - requests_before;
  const std::size_t log_lines = count_lines_with(sandbox.log_path(), "") - log_lines_before;
  std::printf(
      "idle at \"Running\" (%s) for %.0f s, after %lld s to settle\n",
      running ? "reached" : "never reached", minutes * 60,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSettle).count()));
  auto print = [&](const char* what, const SwitchTally& tally, pid_t of) {
    const SwitchTally::Totals t = tally.totals();
    std::printf(
        "  %s (process %d): %.1f wake-ups per minute (%ld voluntary switches), %.1f "
        "involuntary switches per minute, %.2f ms of processor time per minute; threads "
        "%d, %d started and %d ended in the window\n",
        what, of, static_cast<double>(t.voluntary) / minutes, t.voluntary,
        static_cast<double>(t.involuntary) / minutes, t.cpu_ms / minutes, t.threads_at_start,
        t.started, t.ended);
  };
  print("program", program_tally, pid);
  program_tally.print_threads(minutes);
  print("watcher", watcher_tally, watcher);
  print("stand-in server (not the program's)", server_tally, server);
  std::printf(
      "  status requests the server answered: %zu (%.1f per minute); log lines written: "
      "%zu\n",
      requests, static_cast<double>(requests) / minutes, log_lines);
  bus.quit(item);
  wait_end(pid, bounded(10s));
  servers_left(sandbox);
  fs::remove(sandbox.log_path(), ignored);
}

// `launches` programs started at the same moment, `rounds` times.
void run_launches(Sandbox& sandbox, Bus& bus, int rounds, int launches, Goals& goals) {
  if (rounds <= 0 || out_of_budget()) return;
  std::printf("%d simultaneous launches, %d rounds\n", launches, rounds);
  std::printf("  %5s %10s %10s %12s %11s %10s %15s\n", "round", "instances", "hand-overs",
              "pages opened", "tray items", "servers", "servers left");
  for (int round = 1; round <= rounds && !out_of_budget(); ++round) {
    sandbox.clear_records();
    std::vector<std::string> env = sandbox.env("serve", 0);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = sandbox.program();
    char* argv[] = {program.data(), nullptr};
    // Each child waits on the pipe, so that all of them start the program at once.
    int gate[2];
    if (::pipe(gate) != 0) return;
    std::vector<pid_t> pids;
    for (int i = 0; i < launches; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(gate[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    std::map<pid_t, std::string> ended;
    auto reap = [&] {
      for (pid_t pid : pids) {
        int status = 0;
        if (!ended.contains(pid) && ::waitpid(pid, &status, WNOHANG) == pid) {
          ended[pid] = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status));
        }
      }
      return ended.size() + 1 >= pids.size();
    };
    // Later launches that found no listener would run on as instances of their own: wait long
    // enough for every hand-over (each is bounded by 5 s in the program).
    wait_until(bounded(15s), reap);
    reap();
    int handovers = 0;
    for (const auto& [pid, status] : ended) handovers += status == "exit 0" ? 1 : 0;
    std::vector<pid_t> running;
    for (pid_t pid : pids) {
      if (!ended.contains(pid)) running.push_back(pid);
    }
    // The instances' servers start in their start-up; wait for their status to settle.
    for (pid_t pid : running) {
      wait_until(bounded(20s), [&] {
        return bus.label(Bus::item_of(pid), kStatusId) != "" &&
               bus.label(Bus::item_of(pid), kStatusId) != "Starting...";
      });
    }
    wait_until(bounded(5s), [&] {
      return sandbox.record_lines("opened") >= static_cast<std::size_t>(handovers);
    });
    const std::size_t items = bus.tray_items().size();
    const std::size_t servers = sandbox.record_lines("starts");
    for (pid_t pid : running) bus.quit(Bus::item_of(pid));
    for (pid_t pid : running) {
      if (wait_end(pid, bounded(10s)) != "exit 0") std::printf("  an instance did not quit\n");
    }
    const Leftovers left = servers_left(sandbox);
    std::printf("  %5d %10zu %10d %12zu %11zu %10zu %15d\n", round, running.size(), handovers,
                sandbox.record_lines("opened"), items, servers, left.orphaned);
    goals.extra_instances += static_cast<int>(running.size()) - 1;
    goals.orphaned += left.orphaned;
    ++goals.launch_rounds_done;
  }
}

// The log after a flood: every line of both streams, whole, in order, then the server's end. The
// server answers the status requests while it floods, so the update cycle's check runs meanwhile,
// and after the crash the program starts it again (as a plain server, see soak_server.cpp): the
// program's own lines and the new server's are counted as other lines.
struct LogCheck {
  long received[2] = {0, 0};
  long lost[2] = {0, 0};
  long duplicated[2] = {0, 0};
  long out_of_order[2] = {0, 0};
  long rotated_away[2] = {0, 0};  // the first lines, in the old files beyond the three kept
  long broken = 0;
  long other = 0;
  std::string crash_line;  // the first end the log records
  std::string first_broken;
};

// The log's old files beside `log`, oldest first: the program keeps three ("zivuzi.3.log" to
// "zivuzi.1.log") and rotates at 10 MiB, so a flood of more than about 40 MiB keeps only its end.
std::vector<fs::path> log_files(const fs::path& log) {
  std::vector<fs::path> files;
  for (int n = 3; n >= 1; --n) {
    files.push_back(log.parent_path() /
                    (log.stem().string() + "." + std::to_string(n) + log.extension().string()));
  }
  files.push_back(log);
  return files;
}

void remove_log_files(const fs::path& log) {
  std::error_code ignored;
  for (const auto& file : log_files(log)) fs::remove(file, ignored);
}

LogCheck check_log(const fs::path& path, long lines) {
  LogCheck check;
  std::vector<std::vector<bool>> seen(2, std::vector<bool>(static_cast<std::size_t>(lines)));
  long last[2] = {-1, -1};
  long first[2] = {-1, -1};
  std::string all;
  for (const auto& file : log_files(path)) {
    std::ifstream part(file, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(part), {});
  }
  std::istringstream log(all);
  for (std::string line; std::getline(log, line);) {
    const bool timed = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    if (!timed) {
      if (check.first_broken.empty()) check.first_broken = line;
      ++check.broken;
      continue;
    }
    std::string_view text = std::string_view(line).substr(9);
    int stream = -1;
    if (text.starts_with("out ")) {
      stream = 0;
    } else if (text.starts_with("[stderr] err ")) {
      stream = 1;
      text.remove_prefix(9);
    } else if (text.starts_with("[terminated] ") || text.starts_with("[error] ")) {
      if (check.crash_line.empty() && text.starts_with("[terminated] ")) check.crash_line = line;
      ++check.other;
      continue;
    } else if (text.starts_with("[zivuzi-shell] ") || text.starts_with("[zivuzi-updater] ") ||
               text.starts_with("soak server ")) {
      ++check.other;
      continue;
    } else {
      if (check.first_broken.empty()) check.first_broken = line;
      ++check.broken;
      continue;
    }
    const long number = text.size() > 11 ? std::atol(std::string(text.substr(4, 7)).c_str()) : -1;
    if (number < 0 || number >= lines ||
        text != soak::line(stream == 0 ? soak::Stream::kOut : soak::Stream::kErr, number)) {
      if (check.first_broken.empty()) check.first_broken = line;
      ++check.broken;
      continue;
    }
    ++check.received[stream];
    std::vector<bool>& mine = seen[static_cast<std::size_t>(stream)];
    if (mine[static_cast<std::size_t>(number)]) ++check.duplicated[stream];
    mine[static_cast<std::size_t>(number)] = true;
    if (number <= last[stream]) ++check.out_of_order[stream];
    last[stream] = number;
    if (first[stream] < 0) first[stream] = number;
  }
  for (int s = 0; s < 2; ++s) {
    // The lines before the first one kept went with the oldest files, as the bound on the log
    // wants; any other missing line is lost.
    check.rotated_away[s] = std::max(first[s], 0L);
    check.lost[s] = lines - check.rotated_away[s] -
                    static_cast<long>(std::count(seen[s].begin(), seen[s].end(), true));
  }
  return check;
}

// The last 4 KiB of the log: where the crash's line is, with the few lines of the start after it.
std::string log_tail(const fs::path& path) {
  std::ifstream log(path, std::ios::binary | std::ios::ate);
  if (!log) return {};
  const std::streamoff size = log.tellg();
  log.seekg(std::max<std::streamoff>(0, size - 4096));
  return std::string((std::istreambuf_iterator<char>(log)), {});
}

void run_flood(Sandbox& sandbox, Bus& bus, long lines, Goals& goals) {
  if (out_of_budget() || lines <= 0) return;
  remove_log_files(sandbox.log_path());
  sandbox.clear_records();
  const auto start = Clock::now();
  const pid_t pid = spawn(sandbox.program(), sandbox.env("flood", lines));
  const bool ended = wait_until(bounded(600s), [&] {
    return log_tail(sandbox.log_path()).find("[terminated]") != std::string::npos;
  });
  const double elapsed = ms_since(start);
  // The program starts its server again after the crash; that one serves.
  const bool running_again = wait_until(
      bounded(20s), [&] { return bus.label(Bus::item_of(pid), kStatusId) == "Running"; });
  bus.quit(Bus::item_of(pid));
  const std::string status = wait_end(pid, bounded(10s));
  const Leftovers left = servers_left(sandbox);
  const LogCheck check = check_log(sandbox.log_path(), lines);
  std::printf("flood of %ld lines on each stream, then a crash (abort)\n", lines);
  std::printf("  server's end recorded: %s, after %.1f s (%.0f lines/s into the log)\n",
              ended ? "yes" : "no (gave up)", elapsed / 1000,
              2.0 * static_cast<double>(lines) / (elapsed / 1000));
  for (int s = 0; s < 2; ++s) {
    std::printf(
        "  %s: received %ld, lost %ld, duplicated %ld, out of order %ld, before the oldest kept "
        "file %ld\n",
        s == 0 ? "stdout" : "stderr", check.received[s], check.lost[s], check.duplicated[s],
        check.out_of_order[s], check.rotated_away[s]);
  }
  std::printf("  broken lines: %ld%s%s%s, other lines: %ld\n", check.broken,
              check.broken > 0 ? " (the first: \"" : "", check.first_broken.substr(0, 120).c_str(),
              check.broken > 0 ? "\")" : "", check.other);
  std::printf("  the crash's line: \"%s\"; server started again and \"Running\": %s\n",
              check.crash_line.c_str(), running_again ? "yes" : "no");
  std::printf("  program: %s, servers left: %d\n", status.c_str(), left.orphaned);
  goals.lost = check.lost[0] + check.lost[1];
  goals.broken = check.broken;
  goals.order_kept = check.out_of_order[0] == 0 && check.out_of_order[1] == 0;
  goals.orphaned += left.orphaned;
  remove_log_files(sandbox.log_path());
}

void run_unopenable_log(Sandbox& sandbox, Bus& bus, long lines, Goals& goals) {
  if (out_of_budget() || lines <= 0) return;
  std::error_code ignored;
  fs::remove(sandbox.log_path(), ignored);
  sandbox.clear_records();
  // A directory where the log should be: opening it for appending fails, also for root.
  fs::create_directories(sandbox.log_path());
  const pid_t pid = spawn(sandbox.program(), sandbox.env("drain", lines));
  const bool drained = wait_until(bounded(300s), [&] { return sandbox.record_lines("drained"); });
  double elapsed_ms = -1;
  double longest_ms = -1;
  std::ifstream(sandbox.records() / "drained") >> elapsed_ms >> longest_ms;
  bus.quit(Bus::item_of(pid));
  const std::string status = wait_end(pid, bounded(10s));
  const Leftovers left = servers_left(sandbox);
  const bool untouched = fs::is_directory(sandbox.log_path()) && fs::is_empty(sandbox.log_path());
  std::printf("log that cannot be opened (a directory in its place), %ld lines on each stream\n",
              lines);
  if (drained) {
    std::printf("  server wrote everything: yes, in %.1f s; longest single write %.1f ms\n",
                elapsed_ms / 1000, longest_ms);
  } else {
    std::printf("  server wrote everything: no, still blocked when the wait ended\n");
  }
  std::printf("  log left untouched: %s; program: %s, servers left: %d\n", untouched ? "yes" : "no",
              status.c_str(), left.orphaned);
  goals.drained = drained;
  goals.orphaned += left.orphaned;
  fs::remove_all(sandbox.log_path(), ignored);
}

bool parse_option(const char* arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
  value = arg + prefix.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const fs::path bench_dir = fs::absolute(argv[0]).parent_path();
  options.program = (bench_dir.parent_path() / "zivuzi").string();
  options.server = (bench_dir / "soak_server").string();
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (parse_option(argv[i], "program", value)) {
      options.program = fs::absolute(value).string();
    } else if (parse_option(argv[i], "cycles", value)) {
      options.cycles = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "signal-cycles", value)) {
      options.signal_cycles = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "kill-cycles", value)) {
      options.kill_cycles = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "server-kills", value)) {
      options.server_kills = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "kills-per-program", value)) {
      options.kills_per_program = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "idle-seconds", value)) {
      options.idle_seconds = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "seed", value)) {
      options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (parse_option(argv[i], "launch-rounds", value)) {
      options.launch_rounds = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "launches", value)) {
      options.launches = std::atoi(value.c_str());
    } else if (parse_option(argv[i], "lines", value)) {
      options.lines = std::atol(value.c_str());
    } else if (parse_option(argv[i], "budget", value)) {
      options.budget_seconds = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s (see the comment at the top of bench/soak.cpp)\n",
                   argv[i]);
      return 2;
    }
  }
  const auto started = Clock::now();
  g_budget_end = started + std::chrono::seconds(options.budget_seconds);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, also into a file

  if (options.seed == 0) options.seed = std::random_device()() | 1u;
  Bus bus;
  Sandbox sandbox(options);
  Goals goals;
  std::printf("program: %s; stand-in server: %s; budget %d s\n", options.program.c_str(),
              options.server.c_str(), options.budget_seconds);
  run_cycles(sandbox, bus, options.cycles, 0, goals);
  for (int end_signal : {SIGTERM, SIGINT, SIGHUP}) {
    run_cycles(sandbox, bus, options.signal_cycles, end_signal, goals);
  }
  run_kill_cycles(sandbox, bus, options.kill_cycles, goals);
  run_server_kills(sandbox, bus, options.server_kills, options.kills_per_program, options.seed,
                   goals);
  run_idle(sandbox, bus, options.idle_seconds);
  run_launches(sandbox, bus, options.launch_rounds, options.launches, goals);
  run_flood(sandbox, bus, options.lines, goals);
  run_unopenable_log(sandbox, bus, options.lines, goals);

  std::printf("\nsummary after %.0f s%s\n", ms_since(started) / 1000,
              out_of_budget() ? " (budget used up: some steps were cut short)" : "");
  std::printf("  servers that outlived their program: %d (goal 0) in %d cycles\n", goals.orphaned,
              goals.cycles_done + goals.kill_cycles_done);
  std::printf("  starts that found two servers running: %d (goal 0) in %d SIGKILL cycles\n",
              goals.two_servers, goals.kill_cycles_done);
  std::printf("  instances beyond the first: %d (goal 0) in %d launch rounds\n",
              goals.extra_instances, goals.launch_rounds_done);
  std::printf("  flood: lost %ld, broken %ld (goal 0 each), order kept per stream: %s\n",
              goals.lost, goals.broken, goals.order_kept ? "yes" : "no");
  std::printf("  server drained without a log: %s\n", goals.drained ? "yes" : "no");
  std::printf(
      "  server kills: %d, not followed by a new server and \"Running\": %d (goal 0); most "
      "servers at once %zu (goal 1); \"Running\" with another server beside the new one: %d "
      "(goal 0); programs that did not end after Quit: %d, that never came up: %d (goal 0 "
      "each)\n",
      goals.kills_done, goals.kills_not_restarted, goals.most_servers_seen,
      goals.not_alone_at_running, goals.quit_failed, goals.runs_not_up);
  // Times and rates never fail the run; a broken promise does.
  const bool kept = goals.orphaned == 0 && goals.two_servers == 0 && goals.extra_instances == 0 &&
                    goals.lost <= 0 && goals.broken <= 0 && goals.kills_not_restarted == 0 &&
                    goals.most_servers_seen <= 1 && goals.not_alone_at_running == 0 &&
                    goals.quit_failed == 0 && goals.runs_not_up == 0;
  std::printf("  %s\n", kept ? "every goal above met" : "A GOAL ABOVE WAS MISSED");
  return kept ? 0 : 1;
}
