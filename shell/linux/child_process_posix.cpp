#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "shell/child_process.hpp"
#include "shell/line_reader.hpp"
#include "shell/linux/life_binding.hpp"
#include "shell/linux/os_error.hpp"
#include "shell/linux/unique_fd.hpp"

extern char** environ;

namespace zivuzi::shell {

namespace {

// Two readers and the waiter.
constexpr std::size_t kProducers = 3;
constexpr int kReaders = 2;

// After the main process has ended, the rest of its group has this long to end after SIGTERM;
// what is left then gets SIGKILL. Within kDrainAfterEnd, so that the tree is dealt with before
// the end is told.
constexpr std::chrono::milliseconds kTreeGrace = kDrainAfterEnd;
// How often the waiter looks whether the group is empty: soon at first, then less often.
constexpr std::chrono::milliseconds kTreeFirstLook{5};
constexpr std::chrono::milliseconds kTreeLookCap{100};

// What the record, the readers and the waiter share. The server leads a process group of its own
// whose ID is its process ID. `reaped` turns true, under the mutex, just before the process is
// reaped, so that nothing signals a process ID the system may have reused: until then the
// process (running, or a zombie) holds its ID and its group's.
struct ProcessState {
  pid_t pid = -1;
  std::mutex mutex;
  bool reaped = false;
  // Reaped, the rest of the tree dealt with and the readers done: nothing of the process is left.
  bool gone = false;
  // The tree is left to run on (the update hand-off): neither our end nor the server's ends it.
  bool outlived = false;
  // terminate() came after the reap, while the rest of the tree had its grace: end it now.
  bool force_tree = false;
  int readers_running = kReaders;
  std::condition_variable changed;
  // The readers stop once this is set (and the eventfd readable): what the pipes still hold then
  // is dropped.
  std::atomic<bool> stop_reading{false};
  UniqueFd stop_reading_event;
  // Ends the process with ours. Held by the record and the waiter alike, so that it stays bound
  // while it runs even when the record is dropped.
  LifeBinding binding;
};

// The inodes of the TCP sockets listening on `port` in our network namespace, IPv4 and IPv6.
std::set<unsigned long> listening_inodes(std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::array<std::string_view, 10> fields{};
      std::string_view rest(line);
      std::size_t count = 0;
      while (count < fields.size()) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
      }
      if (count < fields.size() || fields[3] != "0A") continue;  // 0A: listening
      const auto colon = fields[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      unsigned local_port = 0;
      const std::string_view port_text = fields[1].substr(colon + 1);
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16);
      unsigned long inode = 0;
      std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
      if (local_port == port && inode != 0) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether a process of group `group` still runs. A zombie does not count: it has ended and only
// waits for its parent (for an orphan, whoever adopted it) to read its status, which may take a
// while where that parent is slow to do so.
bool group_runs(pid_t group) {
  if (::killpg(group, 0) != 0) return errno != ESRCH;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool runs = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold anything, so the fields after its last
    // closing parenthesis are read.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z') {
      runs = true;
      break;
    }
  }
  ::closedir(proc);
  return runs;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(std::shared_ptr<ProcessState> state, UniqueFd stdin_write)
      : state_(std::move(state)), stdin_write_(std::move(stdin_write)) {}

  Result<void> terminate() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) {
      // Ended already; what is left of its tree goes now rather than after its grace.
      if (!state_->gone) {
        state_->force_tree = true;
        state_->changed.notify_all();
      }
      return {};
    }
    // The process itself first (it may have left its group), then the rest of its group.
    if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(os_message(errno));
    (void)::killpg(state_->pid, SIGKILL);
    return {};
  }

  void request_stop() override {
    stdin_write_.reset();
    std::lock_guard lock(state_->mutex);
    // The server alone: ending its helpers in order is its own business, and whatever is left of
    // its tree at its end is asked to stop then.
    if (!state_->reaped) (void)::kill(state_->pid, SIGTERM);
  }

  bool wait_until_gone(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->gone; });
  }

  std::int64_t pid() const override { return state_->pid; }

  Result<void> outlive_program() override {
    std::lock_guard lock(state_->mutex);
    state_->outlived = true;
    state_->changed.notify_all();
    // The watcher holds on to the server's input, so that our end at exit is not taken for a
    // request to stop.
    return state_->binding.release(stdin_write_.get());
  }

  std::optional<bool> listens_on(std::uint16_t port) override {
    pid_t pid;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reaped) return false;
      pid = state_->pid;
    }
    const std::set<unsigned long> inodes = listening_inodes(port);
    if (inodes.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      char target[64];
      const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (size <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(size));
      if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
      unsigned long inode = 0;
      std::from_chars(link.data() + 8, link.data() + link.size() - 1, inode);
      if (inodes.contains(inode)) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

 private:
  std::shared_ptr<ProcessState> state_;
  UniqueFd stdin_write_;  // held open and never written until request_stop() closes it
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor out of 0..2, so that setting up the child's standard streams cannot
// overwrite it (it can land there when our own standard streams are closed).
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_message(errno));
  return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_message(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read = above_standard_streams(std::move(read_end));
  if (!read) return std::unexpected(read.error());
  auto write = above_standard_streams(std::move(write_end));
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Our environment, then each addition in order, each replacing earlier entries of its name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : additions) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  int set_up(int stdin_fd, int stdout_fd, int stderr_fd) {
    int error = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, 2);
    // Our descriptors are close-on-exec, but a library may open one without that flag at any
    // moment on another thread; closing everything above the standard streams keeps those
    // out of the child as well.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // The child starts with default signal handling and nothing blocked, whatever our threads
    // have set (an ignored SIGPIPE, for one, would otherwise be inherited).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attr_, &all);
    // A process group of its own, led by the child: what it starts joins the group, and ends
    // with it. (A terminal's Ctrl-C is then for our program alone, which stops the server.)
    if (error == 0) error = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (error == 0) {
      error = ::posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Calls producer_done() when a producer thread ends, however it ends.
struct ProducerGuard {
  EventQueue& queue;
  ~ProducerGuard() { queue.producer_done(); }
};

// Tells the waiter that a reader has finished, however it finishes.
struct ReaderGuard {
  ProcessState& state;
  ~ReaderGuard() {
    std::lock_guard lock(state.mutex);
    --state.readers_running;
    state.changed.notify_all();
  }
};

// `fd` is non-blocking: a read that finds nothing waits in poll() for data, the end of the
// stream or the waiter's word to stop; a reader kept busy by a stream that never pauses sees
// that word before its next read.
void read_stream(UniqueFd fd, bool is_stderr, EventQueue& queue,
                 std::shared_ptr<ProcessState> state) {
  ProducerGuard guard{queue};
  ReaderGuard done{*state};
  try {
    const StreamReader read = [&](std::span<char> buffer) -> Result<std::size_t> {
      for (;;) {
        if (state->stop_reading.load(std::memory_order_acquire)) return 0;
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail(os_message(errno));
        pollfd ready[2] = {{fd.get(), POLLIN, 0}, {state->stop_reading_event.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return fail(os_message(errno));
      }
    };
    read_lines(
        read,
        [&](std::string line) {
          if (is_stderr) {
            queue.push(StderrLine{std::move(line)});
          } else {
            queue.push(StdoutLine{std::move(line)});
          }
        },
        [&](std::string message) { queue.push(ProcessError{std::move(message)}); });
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the stream is abandoned and the fact reported.
    try {
      queue.push(ProcessError{e.what()});
    } catch (...) {
    }
  }
  // Our end of the pipe closes here: a helper that still writes to it gets EPIPE, not a wait.
}

// Waits for the process to end and reaps it. Between the two, the process is a zombie that
// still holds its group's ID, so the rest of its group is asked to stop (SIGTERM) then, unless
// the tree is to outlive us.
ServerEvent reap(ProcessState& state) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  const int wait_error = result != 0 ? errno : 0;

  std::lock_guard lock(state.mutex);
  if (wait_error == 0 && !state.outlived) (void)::killpg(state.pid, SIGTERM);
  state.reaped = true;
  if (wait_error != 0) return ProcessError{os_message(wait_error)};
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(state.pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return ProcessError{os_message(errno)};
  if (WIFEXITED(status)) return Terminated{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return Terminated{std::nullopt, WTERMSIG(status)};
  return Terminated{std::nullopt, std::nullopt};
}

// After the end: until the readers are done and the group is empty, at most kDrainAfterEnd. The
// group's members left after kTreeGrace (or at once after terminate()) get SIGKILL; readers still
// busy at the limit are told to stop.
void finish_tree_and_output(ProcessState& state, bool tree_to_end) {
  using Clock = std::chrono::steady_clock;
  const auto ended = Clock::now();
  std::chrono::milliseconds look = kTreeFirstLook;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.outlived) tree_to_end = false;
    if (tree_to_end) {
      // The look goes through /proc: not under the lock that terminate() and the rest take.
      lock.unlock();
      const bool runs = group_runs(state.pid);
      lock.lock();
      if (!runs) tree_to_end = false;
    }
    const auto now = Clock::now();
    if (tree_to_end && (state.force_tree || now - ended >= kTreeGrace)) {
      (void)::killpg(state.pid, SIGKILL);
      tree_to_end = false;
    }
    if (state.readers_running == 0 && !tree_to_end) break;
    if (now - ended >= kDrainAfterEnd) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended + kDrainAfterEnd - now);
    // Woken early by a reader that finishes and by terminate().
    state.changed.wait_for(lock, std::max(std::chrono::milliseconds(1), std::min(look, left)));
    look = std::min(look * 2, kTreeLookCap);
  }
  if (state.readers_running > 0) {
    state.stop_reading.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(state.stop_reading_event.get(), &one, sizeof one);
  }
}

// The reader threads, joined by the waiter. Shared, so that a waiter thread that fails to start
// leaves them with the spawning code rather than destroying them while they run.
using Readers = std::array<std::thread, 2>;

// The end is known when the process is reaped. The output is read on for a bounded moment after
// that, the rest of the tree ended, the readers joined, and only then the end is told, as the
// stream's last event: nothing of the process is left behind by then.
void wait_and_report(std::shared_ptr<ProcessState> state, std::shared_ptr<EventQueue> queue,
                     std::shared_ptr<Readers> readers) {
  ProducerGuard guard{*queue};
  ServerEvent end = reap(*state);
  finish_tree_and_output(*state, std::holds_alternative<Terminated>(end));
  for (auto& reader : *readers) reader.join();
  {
    std::lock_guard lock(state->mutex);
    state->gone = true;
    state->changed.notify_all();
  }
  try {
    queue->push(std::move(end));
  } catch (...) {
  }
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnCommand& command) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSettings settings;
  if (const int error = settings.set_up(in->read.get(), out->write.get(), err->write.get())) {
    return fail(os_message(error));
  }

  const std::string program = command.program.native();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  std::vector<std::string> environment = child_environment(command.env);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto state = std::make_shared<ProcessState>();
  state->stop_reading_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_reading_event) return fail(os_message(errno));
  // Our read ends alone (the child's write ends are other open files of the same pipes).
  for (const UniqueFd* end : {&out->read, &err->read}) {
    if (::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK) != 0) {
      return fail(os_message(errno));
    }
  }
  if (const int error = ::posix_spawn(&state->pid, program.c_str(), settings.actions(),
                                      settings.attr(), argv, envp.data())) {
    return fail(os_message(error));
  }
  // The child's ends now live in the child only; holding them here would keep its output
  // streams from ever ending.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  // Where the system offers no pidfd (a kernel before 5.3) or the watcher cannot be found or
  // started, the server still runs, unbound; the next start's check for a leftover remains.
  if (auto binding = LifeBinding::bind(state->pid)) state->binding = std::move(*binding);

  auto queue = std::make_shared<EventQueue>(1, kProducers);
  auto readers = std::make_shared<Readers>();
  try {
    (*readers)[0] = std::thread(read_stream, std::move(out->read), false, std::ref(*queue), state);
    (*readers)[1] = std::thread(read_stream, std::move(err->read), true, std::ref(*queue), state);
    std::thread(wait_and_report, state, queue, readers).detach();
  } catch (const std::system_error& e) {
    // No thread to run it: end the child and its group, and stop the readers that did start.
    {
      std::lock_guard lock(state->mutex);
      ::kill(state->pid, SIGKILL);
      ::killpg(state->pid, SIGKILL);
      state->reaped = true;
      ::waitpid(state->pid, nullptr, 0);
      state->gone = true;
    }
    state->stop_reading.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(state->stop_reading_event.get(), &one, sizeof one);
    std::size_t started = 0;
    for (const auto& reader : *readers) started += reader.joinable() ? 1 : 0;
    for (std::size_t i = started; i < kProducers; ++i) queue->producer_done();
    while (queue->pop()) {
    }
    for (auto& reader : *readers) {
      if (reader.joinable()) reader.join();
    }
    return fail(e.what());
  }
  return SpawnedChild{std::make_unique<PosixChild>(state, std::move(in->write)), queue};
}

}  // namespace zivuzi::shell
