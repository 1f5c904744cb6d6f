// Start-up of the whole program: the time from starting the executable until its tray item is on
// the session bus, and its resident memory once started (tray shown, server running, status
// "Running"), and that of the watcher that binds the server to it. Prints figures against the
// goals (under 100 ms, under 12 MiB); never fails on one.
//
//   bench/startup [path/to/zivuzi] [rounds]
//
// Needs a session bus and a free port 9876: run it through tests/e2e/isolated.sh.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. run_once passes it to posix_spawnp, which is how
// the child gets the HOME and XDG directories that main sets.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStartGoalMs = 100;
constexpr double kMemoryGoalMiB = 12;

// Declared ahead because memory_of calls it before its definition.
double rss_mib(pid_t pid);

// Memory figures of a running process, in MiB: resident, resident anonymous, proportional, and
// private (resident pages no other process maps).
struct Memory {
  // In these fields -1 means "not read"; main leaves negative program figures out of its medians.
  double rss = -1;
  double anon = -1;
  double pss = -1;
  double uss = -1;
};

// Reads the figures from /proc, which gives them in kB: "RssAnon:  5120 kB" becomes 5.0 MiB.
// std::stod skips the leading blanks and stops at the unit. A file that cannot be opened leaves
// its figures at -1.
Memory memory_of(pid_t pid) {
  Memory m;
  m.rss = rss_mib(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) m.anon = std::stod(line.substr(8)) / 1024.0;
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) m.pss = std::stod(line.substr(4)) / 1024.0;
    if (line.rfind("Private_", 0) == 0) {
      const std::size_t colon = line.find(':');
      // Several Private_ lines (clean, dirty) add up to one figure. std::max lifts the initial -1
      // to 0 before the first addition, so 1024 kB and 3072 kB give 4.0, not 3.0.
      m.uss = std::max(m.uss, 0.0) + std::stod(line.substr(colon + 1)) / 1024.0;
    }
  }
  return m;
}

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. A process that has ended meanwhile gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A snapshot: a process listed here may be gone when the caller opens its files, so callers must
// cope with empty or absent ones.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The program's child (its server), or -1.
pid_t child_of(pid_t parent) {
  for (pid_t pid : all_pids()) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the search starts from the
    // last ')'. In "42 (a b) S 7" that is index 7; the state is at 9, the next space at 10, and
    // the parent's ID, 7, begins at 11.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    if (std::atoi(stat.c_str() + stat.find(' ', paren + 2) + 1) == parent) return pid;
  }
  return -1;
}

// The process other than `program` that holds a pidfd of `server`: the watcher, or -1.
pid_t watcher_of(pid_t server, pid_t program) {
  // The kernel writes this line in the fdinfo of a pidfd. The closing newline keeps process 12
  // from matching 123.
  const std::string line = "Pid:\t" + std::to_string(server) + "\n";
  for (pid_t pid : all_pids()) {
    if (pid == program) continue;
    std::error_code error;
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    // A process whose descriptors may not be read sets the error and gives an empty loop, so the
    // search moves on.
    for (const auto& fd : std::filesystem::directory_iterator(fdinfo, error)) {
      if (read_file(fd.path()).find(line) != std::string::npos) return pid;
    }
  }
  return -1;
}

// Figures of one start. Whatever run_once does not reach, through a timeout or because it ran the
// reference, stays at -1.
struct Round {
  double to_tray_ms = -1;
  double to_running_ms = -1;
  double rss_tray_mib = -1;
  double rss_running_mib = -1;
  Memory running;
  Memory watcher;
  std::string watcher_name;
};

// A process without a VmRSS line, such as a zombie, gives -1.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Shared by run_once, which owns it on its stack, and on_owner_changed, which fills it in. The
// subscription must therefore end before run_once returns.
struct Watch {
  // An empty prefix would match any name, so it must be set before the main context first runs.
  std::string prefix;
  bool seen = false;
  Clock::time_point at;
};

// The arguments are name, old owner and new owner; an empty new owner means the name was given up,
// which does not count. The strings are borrowed from args and must not be freed. Only the first
// match sets the time.
void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* args, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  const char* name = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(args, "(&s&s&s)", &name, nullptr, &new_owner);
  if (!watch->seen && std::string_view(name).starts_with(watch->prefix) && new_owner[0] != '\0') {
    watch->seen = true;
    watch->at = Clock::now();
  }
}

// Asks for the label of menu item 2. A failed call or one that takes over 2 seconds gives an empty
// string, which run_once treats as not running yet and asks again. The text is copied before the
// variant that holds it is released.
std::string menu_status(GDBusConnection* bus, const std::string& item) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
      g_variant_new("(is)", 2, "label"), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Starts the command, waits for its bus name and reaps it. With whole_program it also waits for
// the "Running" status, measures memory and asks the program to quit; without it, the command is
// expected to end by itself.
Round run_once(GDBusConnection* bus, const std::vector<std::string>& command, bool whole_program) {
  Round round;
  pid_t pid = 0;
  std::vector<char*> argv;
  // These pointers borrow from command, which must not change until the spawn is done.
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The watch is set up before the program starts, so no appearance can be missed.
  Watch watch;
  // No name filter is given, because the awaited name holds a process ID that exists only after
  // the spawn; the callback does the filtering.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &watch,
      nullptr);
  // Taken before the spawn, so that creating the process counts towards the start-up time.
  const auto start = Clock::now();
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  // The closing hyphen keeps process 12 from matching a name of process 123.
  watch.prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
  // Signals that arrive before the prefix is set are kept in the context's queue until here.
  const auto deadline = start + std::chrono::seconds(10);
  while (!watch.seen && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (watch.seen && !whole_program) {
    round.to_tray_ms = std::chrono::duration<double, std::milli>(watch.at - start).count();
  } else if (watch.seen) {
    round.to_tray_ms = std::chrono::duration<double, std::milli>(watch.at - start).count();
    round.rss_tray_mib = rss_mib(pid);
    const std::string item = watch.prefix + "1";
    // The 20 seconds count from the start of the process, not from the tray. If they run out, the
    // running and watcher figures stay at -1, and the program is still asked to quit.
    while (Clock::now() < start + std::chrono::seconds(20)) {
      if (menu_status(bus, item) == "Running") {
        // Measured before the settling pause below, so the pause does not count. The polling step
        // can add about 20 ms.
        round.to_running_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Let the first log lines and the monitor's end settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        round.running = memory_of(pid);
        round.rss_running_mib = round.running.rss;
        // The server must be found first, as the watcher is recognised by its pidfd of the server.
        if (const pid_t server = child_of(pid); server > 0) {
          if (const pid_t watcher = watcher_of(server, pid); watcher > 0) {
            round.watcher = memory_of(watcher);
            round.watcher_name = read_file("/proc/" + std::to_string(watcher) + "/comm");
            // comm ends in a newline, which is dropped here; pop_back on an empty string would be
            // undefined.
            if (!round.watcher_name.empty()) round.watcher_name.pop_back();
          }
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Quit, as the menu would.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", 8, "clicked", g_variant_new_string(""), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  bool reaped = false;
  // Allows about 2 seconds (100 tries of 20 ms) for a normal exit. After that the process is
  // killed and waited for, so that it is gone before the next round.
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return round;
}

// Sorts its own copy. An even count gives the upper middle value: 1, 2, 3, 4 gives 3. No values
// give -1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // By default the program lies one directory above the bench: build/bench/startup leads to
  // build/zivuzi.
  const std::string program =
      argc > 1 ? argv[1]
               : (std::filesystem::path(argv[0]).parent_path().parent_path() / "zivuzi").string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  // A home of its own, so the program's log and lock do not meet a real installation.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("zivuzi-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "run");
  // The XDG rules ask for a runtime directory that its owner alone can access.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

  // The bus is opened after the environment is set, because GDBus starts a worker thread and
  // setenv must not run beside threads that read the environment.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s (run through tests/e2e/isolated.sh)\n",
                 error->message);
    return 1;
  }

  // The reference: a minimal D-Bus client (the gdbus tool) taking a name of the same form, the
  // least any tray item has to do: start, connect, authenticate, own a name.
  const std::vector<std::string> reference = {
      "sh", "-c",
      "exec gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.RequestName org.kde.StatusNotifierItem-$$-1 4 >/dev/null"};

  std::printf("program: %s, %d rounds\n", program.c_str(), rounds);
  std::printf("%5s %13s %15s %13s %12s %12s %12s %13s %13s %13s %13s\n", "round", "to tray (ms)",
              "reference (ms)", "RSS tray MiB", "to Running", "RSS MiB", "anon MiB", "PSS MiB",
              "watcher RSS", "watcher PSS", "watcher priv");
  std::vector<double> to_tray, to_reference, rss_tray, rss, anon, pss;
  std::vector<double> watcher_rss, watcher_pss, watcher_uss;
  std::string watcher_name;
  for (int i = 1; i <= rounds; ++i) {
    // Reference and program take turns, so both meet similar system load. The exec in the
    // reference keeps the shell's process ID, so its $$ is the ID that run_once looks for.
    const Round ref = run_once(bus, reference, false);
    const Round r = run_once(bus, {program}, true);
    std::printf("%5d %13.1f %15.1f %13.2f %12.1f %12.2f %12.2f %13.2f %13.2f %13.2f %13.2f\n", i,
                r.to_tray_ms, ref.to_tray_ms, r.rss_tray_mib, r.to_running_ms, r.running.rss,
                r.running.anon, r.running.pss, r.watcher.rss, r.watcher.pss, r.watcher.uss);
    // A round without a watcher adds nothing, so the size of watcher_rss is the number of rounds
    // that found one.
    if (r.watcher.rss >= 0) {
      watcher_rss.push_back(r.watcher.rss);
      watcher_pss.push_back(r.watcher.pss);
      watcher_uss.push_back(r.watcher.uss);
      watcher_name = r.watcher_name;
    }
    // A round that timed out holds -1, which would pull the median down.
    if (r.to_tray_ms >= 0) to_tray.push_back(r.to_tray_ms);
    if (ref.to_tray_ms >= 0) to_reference.push_back(ref.to_tray_ms);
    if (r.rss_tray_mib >= 0) rss_tray.push_back(r.rss_tray_mib);
    if (r.running.rss >= 0) rss.push_back(r.running.rss);
    if (r.running.anon >= 0) anon.push_back(r.running.anon);
    if (r.running.pss >= 0) pss.push_back(r.running.pss);
  }
  const double start_ms = median(to_tray);
  const double reference_ms = median(to_reference);
  const double memory = median(rss);
  // A ratio below 1 meets the goal: 80 ms against 100 ms prints 0.80.
  std::printf("median start-up to tray on the bus: %.1f ms (goal < %.0f ms, ratio to goal %.2f)\n",
              start_ms, kStartGoalMs, start_ms / kStartGoalMs);
  std::printf("median minimal D-Bus client to its name: %.1f ms (ratio ours / reference %.2f)\n",
              reference_ms, start_ms / reference_ms);
  std::printf(
      "median resident memory after start-up: %.2f MiB (goal < %.0f MiB, ratio %.2f); "
      "anonymous %.2f MiB, proportional %.2f MiB; with the tray just shown %.2f MiB\n",
      memory, kMemoryGoalMiB, memory / kMemoryGoalMiB, median(anon), median(pss), median(rss_tray));
  if (watcher_rss.empty()) {
    std::printf("no watcher found: the server ran unbound\n");
  } else {
    std::printf(
        "median resident memory of the watcher (\"%s\", found in %zu of %d rounds): %.2f MiB, "
        "proportional %.2f MiB, private %.2f MiB (%.0f %% of the program's resident memory)\n",
        watcher_name.c_str(), watcher_rss.size(), rounds, median(watcher_rss), median(watcher_pss),
        median(watcher_uss), 100 * median(watcher_rss) / memory);
  }
  std::filesystem::remove_all(home);
  return 0;
}
