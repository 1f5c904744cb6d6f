// Soak run of the whole program with a stand-in server (bench/soak_server.cpp, placed beside a
// copy of the program as `hublet`). Prints figures against the goals (no server outlives its
// program, exactly one instance, no lost or broken line); never fails on a figure.
//
//   bench/soak [--program=PATH] [--cycles=100] [--signal-cycles=10] [--kill-cycles=20]
//              [--launch-rounds=5] [--launches=20] [--lines=1000000] [--budget=900]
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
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
  int launch_rounds = 5;
  int launches = 20;
  long lines = 1000000;
  int budget_seconds = 900;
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
    const fs::path image = build / "resources/icons/tray-dark.png";
    if (fs::exists(image)) fs::copy_file(image, root_ / "install/resources/icons/tray-dark.png");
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
    for (const char* name : {"starts", "opened", "drained"}) fs::remove(records() / name, ignored);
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
  long lost = -1;
  long broken = -1;
  bool order_kept = false;
  bool drained = false;
};

// Start -> "Running" -> end, `count` times; the end is Quit (signal 0) or the given signal.
void run_cycles(Sandbox& sandbox, Bus& bus, int count, int end_signal, Goals& goals) {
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

// `launches` programs started at the same moment, `rounds` times.
void run_launches(Sandbox& sandbox, Bus& bus, int rounds, int launches, Goals& goals) {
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

// The log after a flood: every line of both streams, whole, in order, then the server's end.
struct LogCheck {
  long received[2] = {0, 0};
  long lost[2] = {0, 0};
  long duplicated[2] = {0, 0};
  long out_of_order[2] = {0, 0};
  long broken = 0;
  long other = 0;
  std::string last_line;
};

LogCheck check_log(const fs::path& path, long lines) {
  LogCheck check;
  std::vector<std::vector<bool>> seen(2, std::vector<bool>(static_cast<std::size_t>(lines)));
  long last[2] = {-1, -1};
  std::ifstream log(path, std::ios::binary);
  for (std::string line; std::getline(log, line);) {
    check.last_line = line;
    const bool timed = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    if (!timed) {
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
      ++check.other;
      continue;
    } else {
      ++check.broken;
      continue;
    }
    const long number = text.size() > 11 ? std::atol(std::string(text.substr(4, 7)).c_str()) : -1;
    if (number < 0 || number >= lines ||
        text != soak::line(stream == 0 ? soak::Stream::kOut : soak::Stream::kErr, number)) {
      ++check.broken;
      continue;
    }
    ++check.received[stream];
    std::vector<bool>& mine = seen[static_cast<std::size_t>(stream)];
    if (mine[static_cast<std::size_t>(number)]) ++check.duplicated[stream];
    mine[static_cast<std::size_t>(number)] = true;
    if (number <= last[stream]) ++check.out_of_order[stream];
    last[stream] = number;
  }
  for (int s = 0; s < 2; ++s) {
    check.lost[s] = lines - static_cast<long>(std::count(seen[s].begin(), seen[s].end(), true));
  }
  return check;
}

std::string last_log_line(const fs::path& path) {
  std::ifstream log(path, std::ios::binary | std::ios::ate);
  if (!log) return {};
  const std::streamoff size = log.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 512);
  log.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(log)), {});
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  const std::size_t start = tail.rfind('\n');
  return start == std::string::npos ? tail : tail.substr(start + 1);
}

void run_flood(Sandbox& sandbox, Bus& bus, long lines, Goals& goals) {
  if (out_of_budget()) return;
  std::error_code ignored;
  fs::remove(sandbox.log_path(), ignored);
  const auto start = Clock::now();
  const pid_t pid = spawn(sandbox.program(), sandbox.env("flood", lines));
  const bool ended = wait_until(bounded(600s), [&] {
    return last_log_line(sandbox.log_path()).find("[terminated]") != std::string::npos;
  });
  const double elapsed = ms_since(start);
  bus.quit(Bus::item_of(pid));
  const std::string status = wait_end(pid, bounded(10s));
  const Leftovers left = servers_left(sandbox);
  const LogCheck check = check_log(sandbox.log_path(), lines);
  std::printf("flood of %ld lines on each stream, then a crash (abort)\n", lines);
  std::printf("  server's end recorded: %s, after %.1f s (%.0f lines/s into the log)\n",
              ended ? "yes" : "no (gave up)", elapsed / 1000,
              2.0 * static_cast<double>(lines) / (elapsed / 1000));
  for (int s = 0; s < 2; ++s) {
    std::printf("  %s: received %ld, lost %ld, duplicated %ld, out of order %ld\n",
                s == 0 ? "stdout" : "stderr", check.received[s], check.lost[s], check.duplicated[s],
                check.out_of_order[s]);
  }
  std::printf("  broken lines: %ld, other lines: %ld\n", check.broken, check.other);
  std::printf("  last line: \"%s\"\n", check.last_line.c_str());
  std::printf("  program: %s, servers left: %d\n", status.c_str(), left.orphaned);
  goals.lost = check.lost[0] + check.lost[1];
  goals.broken = check.broken;
  goals.order_kept = check.out_of_order[0] == 0 && check.out_of_order[1] == 0;
  goals.orphaned += left.orphaned;
  fs::remove(sandbox.log_path(), ignored);
}

void run_unopenable_log(Sandbox& sandbox, Bus& bus, long lines, Goals& goals) {
  if (out_of_budget()) return;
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
  return 0;
}
