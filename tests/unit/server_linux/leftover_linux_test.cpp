// Real processes: the binding of a child to our life, and ending a recorded process only when
// it still is that process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/linux/life_binding.hpp"
#include "shell/linux/pidfd.hpp"
#include "shell/linux/unique_fd.hpp"
#include "shell/process_identity.hpp"

extern char** environ;

namespace zivuzi::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::filesystem::path kWatcher = ZIVUZI_BUILD_DIR "/zivuzi-watch";

// A child that sleeps for a minute unless ended; reaped by the test.
pid_t start_sleeper(const std::filesystem::path& program = "/bin/sleep") {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// How the child ended, waiting at most `limit`; nothing while it still runs then.
std::optional<int> ended_by_signal(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void end_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The fields of /proc/<pid>/stat after the command name (the state is the first).
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Live watchers of `child`: processes of our watcher program holding a pidfd of it.
std::vector<pid_t> watchers_of(pid_t child) {
  std::vector<pid_t> found;
  const std::string pid_line = "Pid:\t" + std::to_string(child) + "\n";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) != kWatcher) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = stat_fields(pid);
    if (fields.empty() || fields[0] == "Z") continue;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fdinfo", error)) {
      if (read_file(fd.path()).find(pid_line) != std::string::npos) found.push_back(pid);
    }
  }
  return found;
}

TEST(LifeBinding, OurEndEndsTheChildUnlessItWasReleased) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "bound");
    const pid_t child = start_sleeper();
    {
      auto binding = LifeBinding::bind(child, kWatcher);
      ASSERT_TRUE(binding) << binding.error().message;
      if (released) {
        ASSERT_TRUE(binding->release());
      }
      // Dropping our end is what the kernel does for every way our process ends.
    }
    if (released) {
      EXPECT_EQ(ended_by_signal(child, 300ms), std::nullopt) << "a released child runs on";
      end_and_reap(child);
    } else {
      EXPECT_EQ(ended_by_signal(child, 10s), SIGKILL);
    }
  }
}

// Whether `pid` runs; a zombie has ended.
bool runs(pid_t pid) {
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z";
}

// A server as the program starts one: a shell leading a process group of its own, which starts a
// helper that ignores SIGTERM and then runs `rest`. Returns the server's and the helper's pids; the
// helper's is written to `dir`, which must exist.
std::pair<pid_t, pid_t> start_group_with_helper(const std::filesystem::path& dir,
                                                const std::string& rest) {
  const std::string out = (dir / "helper").native();
  const std::string script = "(trap '' TERM; exec sleep 600) & echo $! > '" + out + "'; " + rest;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t server = 0;
  const int spawned = ::posix_spawn(&server, "/bin/sh", nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return {0, 0};
  pid_t helper = 0;
  for (int i = 0; i < 1000 && helper == 0; ++i) {
    std::ifstream(out) >> helper;
    if (helper == 0) std::this_thread::sleep_for(10ms);
  }
  return {server, helper};
}

// Waits, bounded, until `pid` no longer runs.
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return !runs(pid);
}

TEST(LifeBinding, TheWatcherEndsTheServersGroupWithIt) {
  // A server that leads a process group of its own, as the program starts it, with a helper that
  // ignores SIGTERM. The watcher ends the whole group when our end goes (the program was killed),
  // and what is left of it when the server ends while nobody else is there to do it.
  struct Case {
    const char* what;
    bool server_ends;  // else our end goes while it runs
  };
  for (const Case& c : {Case{"the program is gone", false}, Case{"the server ends", true}}) {
    SCOPED_TRACE(c.what);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zivuzi-watch-group-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string go = (dir / "go").native();
    const auto [server, helper] =
        start_group_with_helper(dir, "while [ ! -e '" + go + "' ]; do sleep 0.01; done; exit 0");
    ASSERT_GT(server, 0);
    ASSERT_GT(helper, 0);
    {
      auto binding = LifeBinding::bind(server, kWatcher);
      ASSERT_TRUE(binding) << binding.error().message;
      if (c.server_ends) {
        std::ofstream(go) << "";
        EXPECT_EQ(ended_by_signal(server, 10s), 0);
        // The watcher gives the group its grace before it forces what is left.
        EXPECT_TRUE(gone_within(helper, 10s)) << "the helper outlived its server";
        ::kill(helper, SIGKILL);
      }
    }
    if (!c.server_ends) {
      EXPECT_EQ(ended_by_signal(server, 10s), SIGKILL);
      EXPECT_TRUE(gone_within(helper, 10s)) << "the helper outlived the program";
      ::kill(helper, SIGKILL);
    }
    std::filesystem::remove_all(dir);
  }
}

// The watcher is a program of its own that holds two descriptors and nothing else of ours: not
// one we opened without close-on-exec (as a library may), and its own even when our standard
// streams are closed, so that the pidfd and the socket would land on 0 to 2.
TEST(LifeBinding, TheWatcherHoldsItsTwoDescriptorsAndNothingElseOfOurs) {
  const auto lock_path =
      std::filesystem::temp_directory_path() / ("zivuzi-watch-lock-" + std::to_string(getpid()));
  UniqueFd inheritable(::open(lock_path.c_str(), O_CREAT | O_RDWR, 0600));
  ASSERT_TRUE(inheritable);
  const pid_t child = start_sleeper();
  std::fflush(nullptr);
  int saved[3];
  for (int stream = 0; stream <= 2; ++stream) {
    saved[stream] = ::fcntl(stream, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved[stream], 10);
  }
  for (int stream = 0; stream <= 2; ++stream) ::close(stream);
  auto binding = LifeBinding::bind(child, kWatcher);
  // What the binding keeps is above the standard streams: they are free again.
  bool streams_free = true;
  for (int stream = 0; stream <= 2; ++stream) streams_free &= ::fcntl(stream, F_GETFD) < 0;
  for (int stream = 0; stream <= 2; ++stream) {
    ::dup2(saved[stream], stream);
    ::close(saved[stream]);
  }
  ASSERT_TRUE(binding) << binding.error().message;
  EXPECT_TRUE(streams_free);

  const auto watchers = watchers_of(child);
  ASSERT_EQ(watchers.size(), 1u);
  const std::filesystem::path proc = "/proc/" + std::to_string(watchers[0]);
  EXPECT_EQ(read_file(proc / "comm"), "zivuzi-watch\n");
  std::set<std::string> fds;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    fds.insert(fd.path().filename());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "4"}));
  for (const char* stream : {"0", "1", "2"}) {
    EXPECT_EQ(std::filesystem::read_symlink(proc / "fd" / stream), "/dev/null") << stream;
  }
  EXPECT_THAT(std::filesystem::read_symlink(proc / "fd/3").string(), HasSubstr("socket:"));
  EXPECT_EQ(std::filesystem::read_symlink(proc / "fd/4"), "anon_inode:[pidfd]");
  // Nobody's child, in a session of its own.
  const auto fields = stat_fields(watchers[0]);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_NE(fields[1], std::to_string(getpid())) << "parent";
  EXPECT_NE(fields[3], std::to_string(::getsid(0))) << "session";

  binding = LifeBinding();
  EXPECT_EQ(ended_by_signal(child, 10s), SIGKILL);
  std::filesystem::remove(lock_path);
}

// Without a watcher that runs, the binding fails and leaves the child alone; the caller runs
// its server unbound.
TEST(LifeBinding, AWatcherThatDoesNotRunLeavesTheChildAlone) {
  const auto missing = std::filesystem::path(ZIVUZI_BUILD_DIR) / "no-such-watcher";
  struct Case {
    std::filesystem::path watcher;
    std::string error;
  };
  for (const Case& c : {Case{missing, missing.string() + ": No such file or directory"},
                        Case{"/bin/false", "/bin/false: the watcher did not start"}}) {
    SCOPED_TRACE(c.watcher);
    const pid_t child = start_sleeper();
    auto binding = LifeBinding::bind(child, c.watcher);
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().message, c.error);
    EXPECT_EQ(ended_by_signal(child, 300ms), std::nullopt) << "the child was ended";
    end_and_reap(child);
  }
}

// The watcher takes only a socket and a pidfd, both above the standard streams. It is started
// here with 3 a socket, 4 a pidfd of a child and 5 a plain file.
TEST(LifeBinding, TheWatcherRefusesOtherDescriptors) {
  const pid_t child = start_sleeper();
  // Above 5, so that no copy below overwrites one that is still to be copied.
  const auto high = [](int fd) {
    UniqueFd low(fd);
    return UniqueFd(::fcntl(low.get(), F_DUPFD_CLOEXEC, 10));
  };
  UniqueFd pidfd = high(open_pidfd(child));
  ASSERT_TRUE(pidfd);
  UniqueFd file = high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd theirs = high(pair[0]);
  UniqueFd ours = high(pair[1]);
  const auto start_watcher = [&](std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    ::posix_spawn_file_actions_adddup2(&actions, pidfd.get(), 4);
    ::posix_spawn_file_actions_adddup2(&actions, file.get(), 5);
    args.insert(args.begin(), kWatcher.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, kWatcher.c_str(), &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  for (const Case& c :
       {Case{"no arguments", {}}, Case{"a standard stream", {"2", "4"}},
        Case{"one descriptor twice", {"4", "4"}}, Case{"a file for the socket", {"5", "4"}},
        Case{"a file for the pidfd", {"3", "5"}}, Case{"a descriptor that is not open", {"3", "9"}},
        Case{"not a number", {"3", "4x"}}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(start_watcher(c.args), 2);
  }
  EXPECT_EQ(ended_by_signal(child, 0ms), std::nullopt);
  // The right ones: it starts, and is then dismissed.
  ASSERT_EQ(start_watcher({"3", "4"}), 0);
  ASSERT_EQ(watchers_of(child).size(), 1u);
  ASSERT_EQ(::send(ours.get(), "r", 1, MSG_NOSIGNAL), 1);
  ours.reset();
  EXPECT_EQ(ended_by_signal(child, 300ms), std::nullopt) << "a dismissed watcher ended the child";
  end_and_reap(child);
}

TEST(EndProcessIfSame, EndsOnlyTheVeryProcessThatWasRecorded) {
  const pid_t child = start_sleeper();
  auto identity = identify_process(child);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->executable, std::filesystem::canonical("/bin/sleep"));

  ProcessIdentity later = *identity;
  later.start_time += 1;
  ProcessIdentity other_program = *identity;
  other_program.executable = "/usr/bin/python3";
  for (const ProcessIdentity& stranger : {later, other_program}) {
    EXPECT_EQ(end_process_if_same(stranger, 5s), EndIfSameOutcome::kStranger);
  }
  EXPECT_EQ(ended_by_signal(child, 100ms), std::nullopt) << "a stranger was touched";

  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kEnded);
  EXPECT_EQ(ended_by_signal(child, 0ms), SIGKILL) << "it is gone when the call returns";
  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kNotRunning);
}

TEST(EndProcessIfSame, ARecordedServerThatLeadsAGroupTakesItsGroupWithIt) {
  // A server left behind by a program whose watcher was killed along with it: it leads a group
  // of its own, as the program starts it, with a helper that ignores SIGTERM (one that holds the
  // port would keep every later start from listening).
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zivuzi-leftover-group-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto [server, helper] = start_group_with_helper(dir, "exec sleep 600");
  ASSERT_GT(server, 0);
  ASSERT_GT(helper, 0);
  // The server has become what it runs, as a script server that ends in exec does.
  std::optional<ProcessIdentity> identity;
  for (int i = 0; i < 1000; ++i) {
    auto found = identify_process(server);
    if (found && found->executable == std::filesystem::canonical("/bin/sleep")) {
      identity = *found;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(identity);

  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kEnded);
  EXPECT_EQ(ended_by_signal(server, 0ms), SIGKILL);
  EXPECT_TRUE(gone_within(helper, 5s)) << "the leftover server's helper outlived it";
  ::kill(helper, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(EndProcessIfSame, AnExecutableReplacedOnDiskIsStillRecognised) {
  const auto dir = std::filesystem::temp_directory_path() / "zivuzi-replaced-server";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto program = dir / "hublet";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
  const pid_t child = start_sleeper(program);
  auto identity = identify_process(child);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->executable, program);
  // An update puts a new file in its place.
  std::filesystem::remove(program);
  std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), program);
  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kEnded);
  EXPECT_EQ(ended_by_signal(child, 0ms), SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::shell
