#pragma once
// Child processes with piped standard streams, as the program runs its server: output delivered
// as a stream of events through a queue of capacity 1, forced termination. One implementation
// per platform (POSIX on Linux, CreateProcessW on Windows).
//
// A child is a tree: what it starts belongs to it (Linux: a process group of its own; Windows: a
// job of its own). Its end is the moment its main process has ended (POSIX: reaped; Windows: its
// process handle signalled), whoever else still holds its output pipes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::shell {

// One line of output: the bytes up to and including the line feed (a carriage return before it
// stays); the last piece of a stream may have no line feed.
struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
// A read or wait failure of the child-process layer, with the system's message.
struct ProcessError {
  std::string message;
};
// The end of the process. Windows: code always present, signal never. POSIX: code when it
// exited, signal when a signal ended it. Always the last event of a child's stream.
struct Terminated {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
using ServerEvent = std::variant<StdoutLine, StderrLine, ProcessError, Terminated>;

// After the main process has ended, its output is read on for at most this long (what is still
// in the pipes, and what the rest of its tree writes meanwhile); then our ends of the pipes are
// closed, the readers are done and Terminated follows. A helper of the child that holds on to
// its output cannot hold up the news of the child's end beyond this.
inline constexpr std::chrono::milliseconds kDrainAfterEnd{1000};

// A bounded multi-producer queue. push() waits while the queue is full; pop() waits for an item
// and returns nothing once every producer has finished and the queue is empty.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = 1, std::size_t producers = 1);

  void push(ServerEvent event);
  // Called by each producer when it will push no more.
  void producer_done();
  std::optional<ServerEvent> pop();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<ServerEvent> items_;
  std::size_t capacity_;
  std::size_t producers_;
  // Mirrors of the state above, read without the lock while briefly spinning; written under it.
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> closed_{false};
  // Threads blocked in push() and pop(); a side is woken only when someone waits.
  int pushers_waiting_ = 0;
  int poppers_waiting_ = 0;
};

struct SpawnCommand {
  std::filesystem::path program;
  // Set in this order on top of our own environment, each replacing a variable of that name.
  std::vector<std::pair<std::string, std::string>> env;
};

// A running (or ended) child. Destroying it closes our end of its standard input pipe but does
// not end the process. The process is bound to our program's life, though: however our process
// ends (a crash, SIGKILL, TerminateProcess included), the child is ended with it, unless
// outlive_program() was called. (A system without the means, a Linux kernel without pidfds or a
// Windows that cannot nest jobs, leaves the child unbound.) When the main process ends, the rest
// of its tree is ended too (politely, then forced), unless outlive_program() was called.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Ends the process and the rest of its tree at once (SIGKILL to its group; TerminateProcess
  // with code 1 and its job on Windows). A process that has already ended counts as success.
  virtual Result<void> terminate() = 0;
  // Waits at most `limit` for the process to be gone (ended and reaped) and the rest of its tree
  // to be ended, as after terminate(); returns whether they are. Where the platform layer does
  // not track that, returns false at once.
  virtual bool wait_until_gone(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
  // Asks the process to stop by itself: closes our end of its standard input (whose end is the
  // request every platform understands) and, on POSIX, sends SIGTERM. Returns at once; whether it
  // stops is for wait_until_gone() to see. Later calls do nothing more.
  virtual void request_stop() {}
  virtual std::int64_t pid() const = 0;
  // Lets the process and its tree go on running after our program ends (the update hand-off
  // leaves the server to the installer): neither our end nor the main process's end ends the
  // tree any more. terminate() still works.
  virtual Result<void> outlive_program() { return {}; }
  // Whether the main process itself listens on TCP `port` now; nothing where the platform layer
  // cannot tell.
  virtual std::optional<bool> listens_on(std::uint16_t port) {
    (void)port;
    return std::nullopt;
  }
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<EventQueue> events;
};

// Starts `command.program` with no arguments, the inherited working directory, standard input a
// pipe we hold and never write, standard output and error read by two threads, and a third
// thread that waits for the end; no console window on Windows. Only the child's own pipe ends
// are inherited. Errors carry the operating system's message. The waiter pushes Terminated at
// most about kDrainAfterEnd after the main process's end, once the readers are joined; no thread,
// pipe or handle of the child outlives that (the waiter itself ends right after).
Result<SpawnedChild> spawn_child(const SpawnCommand& command);

// Where a program shipped beside ours lives: `exe_dir` (its parent if `exe_dir` is named
// "deps") joined with `base_name`, plus ".exe" on Windows unless the extension already is "exe".
std::filesystem::path locate_sidecar(const std::filesystem::path& exe_dir,
                                     std::string_view base_name);

}  // namespace zivuzi::shell
