#pragma once
// Child processes with piped standard streams, as the program runs its server: output delivered
// as a stream of events through a queue of capacity 1, forced termination. One implementation
// per platform (POSIX on Linux, CreateProcessW on Windows).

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
// exited, signal when a signal ended it.
struct Terminated {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
using ServerEvent = std::variant<StdoutLine, StderrLine, ProcessError, Terminated>;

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
// Windows that cannot nest jobs, leaves the child unbound.)
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Ends the process at once (SIGKILL; TerminateProcess with code 1 on Windows). A process that
  // has already ended counts as success. Processes it started are not touched.
  virtual Result<void> terminate() = 0;
  // Waits at most `limit` for the process to be gone (ended and reaped), as after terminate();
  // returns whether it is. Where the platform layer does not track that, returns false at once.
  virtual bool wait_until_gone(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
  // Asks the process to stop by itself: closes our end of its standard input (whose end is the
  // request every platform understands) and, on POSIX, sends SIGTERM. Returns at once; whether it
  // stops is for wait_until_gone() to see. Later calls do nothing more.
  virtual void request_stop() {}
  virtual std::int64_t pid() const = 0;
  // Lets the process go on running after our program ends (the update hand-off leaves the server
  // to the installer). Only the binding is lifted; terminate() still works.
  virtual Result<void> outlive_program() { return {}; }
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<EventQueue> events;
};

// Starts `command.program` with no arguments, the inherited working directory, standard input a
// pipe we hold and never write, standard output and error read by two threads, and a third
// thread that waits for the end; no console window on Windows. Only the child's own pipe ends
// are inherited. Errors carry the operating system's message.
Result<SpawnedChild> spawn_child(const SpawnCommand& command);

// Where a program shipped beside ours lives: `exe_dir` (its parent if `exe_dir` is named
// "deps") joined with `base_name`, plus ".exe" on Windows unless the extension already is "exe".
std::filesystem::path locate_sidecar(const std::filesystem::path& exe_dir,
                                     std::string_view base_name);

}  // namespace zivuzi::shell
