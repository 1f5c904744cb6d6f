#pragma once
// pidfd calls through syscall(): glibc 2.36's <sys/pidfd.h> declares them without C linkage, so
// a C++ program cannot link against its wrappers.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zivuzi::shell {

// A descriptor that refers to process `pid` for as long as it is open, or -1 with errno.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends `sig` to the process behind `pidfd`, never to another one; 0, or -1 with errno.
inline int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace zivuzi::shell
