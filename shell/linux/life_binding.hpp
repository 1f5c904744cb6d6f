#pragma once
// Binding a child process to our program's life on Linux, for every way our process can end.

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"
#include "shell/linux/unique_fd.hpp"

namespace zivuzi::shell {

// A small watcher program of its own (zivuzi-watch, installed beside ours) holds a pidfd of the
// child and one end of a socket pair whose other end only we hold. When our process ends in any
// way (SIGKILL and crashes included), the kernel closes our end; the watcher reads the end of
// the stream and kills the child through its pidfd, which can never reach another process that
// later got the same ID. It ends by itself once the child has ended. Moving or destroying the
// binding closes our end too, so the binding must live as long as the child should be bound.
class LifeBinding {
 public:
  LifeBinding() = default;

  // Binds `child`, which must be our own child that has not been reaped yet, with the watcher
  // beside our executable. Fails, leaving the child alone, where the system has no pidfds or the
  // watcher cannot be found or started.
  static Result<LifeBinding> bind(pid_t child);
  // The same with the watcher program at `watcher`.
  static Result<LifeBinding> bind(pid_t child, const std::filesystem::path& watcher);

  // Dismisses the watcher without ending the child, which then outlives us. `keep_open`, when
  // not -1, goes to the watcher, which holds it until the child ends (the write end of the
  // child's input, so that our end does not read to the child as a request to stop).
  Result<void> release(int keep_open = -1);

 private:
  explicit LifeBinding(UniqueFd to_watcher) : to_watcher_(std::move(to_watcher)) {}
  UniqueFd to_watcher_;
};

}  // namespace zivuzi::shell
