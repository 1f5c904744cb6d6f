#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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

// What terminate() and the waiter share. `reaped` turns true, under the mutex, just before the
// process is reaped, so that terminate() never signals a process ID the system may have reused.
struct ProcessState {
  pid_t pid = -1;
  std::mutex mutex;
  bool reaped = false;
  bool gone = false;  // reaped (or waiting failed): nothing of the process is left
  std::condition_variable gone_changed;
  // Ends the process with ours. Held by the record and the waiter alike, so that it stays bound
  // while it runs even when the record is dropped.
  LifeBinding binding;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(std::shared_ptr<ProcessState> state, UniqueFd stdin_write)
      : state_(std::move(state)), stdin_write_(std::move(stdin_write)) {}

  Result<void> terminate() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return {};
    if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return fail(os_message(errno));
    return {};
  }

  void request_stop() override {
    stdin_write_.reset();
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped) (void)::kill(state_->pid, SIGTERM);
  }

  bool wait_until_gone(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_->mutex);
    return state_->gone_changed.wait_for(lock, limit, [&] { return state_->gone; });
  }

  std::int64_t pid() const override { return state_->pid; }

  Result<void> outlive_program() override {
    std::lock_guard lock(state_->mutex);
    // The watcher holds on to the server's input, so that our end at exit is not taken for a
    // request to stop.
    return state_->binding.release(stdin_write_.get());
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
    if (error == 0) {
      error = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

void read_stream(UniqueFd fd, bool is_stderr, EventQueue& queue) {
  ProducerGuard guard{queue};
  try {
    const StreamReader read = [&](std::span<char> buffer) -> Result<std::size_t> {
      for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return fail(os_message(errno));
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
}

// The end of the process as an event; the process is reaped here, under the state's mutex.
ServerEvent reap(ProcessState& state) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  const int wait_error = result != 0 ? errno : 0;

  std::lock_guard lock(state.mutex);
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

// The end, reaped; then whoever waits for the process to be gone is released.
ServerEvent wait_for_end(ProcessState& state) {
  ServerEvent end = reap(state);
  std::lock_guard lock(state.mutex);
  state.gone = true;
  state.gone_changed.notify_all();
  return end;
}

// The reader threads, joined by the waiter. Shared, so that a waiter thread that fails to start
// leaves them with the spawning code rather than destroying them while they run.
using Readers = std::array<std::thread, 2>;

void wait_and_report(std::shared_ptr<ProcessState> state, std::shared_ptr<EventQueue> queue,
                     std::shared_ptr<Readers> readers) {
  ProducerGuard guard{*queue};
  ServerEvent end = wait_for_end(*state);
  for (auto& reader : *readers) reader.join();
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
    (*readers)[0] = std::thread(read_stream, std::move(out->read), false, std::ref(*queue));
    (*readers)[1] = std::thread(read_stream, std::move(err->read), true, std::ref(*queue));
    std::thread(wait_and_report, state, queue, readers).detach();
  } catch (const std::system_error& e) {
    // No thread to run it: end the child, and let the readers that did start run to the end of
    // their streams before giving up.
    ::kill(state->pid, SIGKILL);
    ::waitpid(state->pid, nullptr, 0);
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
