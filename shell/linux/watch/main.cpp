// zivuzi-watch: ends the server, and the rest of its process group, when the program that
// started it ends, however it ends. The program starts it for each server
// (shell/linux/life_binding_linux.cpp); shell/linux/watch_protocol.hpp describes the arguments and
// the socket. It uses the C library only, so it stays a few hundred KiB of memory whatever the
// program has grown to.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/linux/pidfd.hpp"
#include "shell/linux/watch_protocol.hpp"

namespace {

using zivuzi::shell::signal_pidfd;
namespace watch = zivuzi::shell::watch;

// A descriptor number above the standard streams, or -1.
int descriptor_argument(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = ::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 2 || value > 1 << 20) return -1;
  return static_cast<int>(value);
}

bool is_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether `fd` is a pidfd: a null signal through it reaches its process, or finds it ended.
bool is_pidfd(int fd) { return signal_pidfd(fd, 0) == 0 || errno == ESRCH; }

// The process ID behind a pidfd (its "Pid:" line in /proc/self/fdinfo), or -1.
pid_t pid_of(int pidfd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return -1;
  text[size] = '\0';
  const char* line = strstr(text, "Pid:");
  if (line == nullptr) return -1;
  const long pid = strtol(line + 4, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Whether the server behind `pidfd` still runs (its end makes the pidfd readable).
bool still_runs(int pidfd) {
  pollfd ended = {pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

// How long what is left of the server's group has after SIGTERM before it gets SIGKILL, and how
// often it is looked at meanwhile, as the program does it.
constexpr int kGroupGraceMs = 1000;
constexpr int kGroupLookMs = 20;

// Ends what is left of the group `group` after its leader's end: SIGTERM, then SIGKILL to
// whatever is still there after the grace. The group's ID cannot have gone to another group
// meanwhile while any member is left; once none is, killpg() finds nothing.
void end_group(pid_t group) {
  if (::killpg(group, SIGTERM) != 0) return;
  for (int waited = 0; waited < kGroupGraceMs; waited += kGroupLookMs) {
    ::poll(nullptr, 0, kGroupLookMs);
    if (::killpg(group, 0) != 0) return;
  }
  ::killpg(group, SIGKILL);
}

// `group`: the server's process ID when it leads a group of its own (a program older than its
// watcher may start it in ours), else -1.
[[noreturn]] void watch_server(int from_program, int server, pid_t group) {
  for (;;) {
    pollfd ready[2] = {{from_program, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (ready[1].revents != 0) {
      // The server has ended. The program ends the rest of its group too; should the program be
      // gone before it has, this does it.
      if (group > 0) end_group(group);
      ::_exit(0);
    }
    if (ready[0].revents != 0) {
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t got = ::recvmsg(from_program, &message, MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1 && byte == watch::kRelease) {
        // A descriptor that came with the release (the server's input) stays open until the
        // server has ended, so that the server does not take our program's end for a request to
        // stop.
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
            header->cmsg_type == SCM_RIGHTS) {
          pollfd ended = {server, POLLIN, 0};
          while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
          }
        }
        ::_exit(0);
      }
      // The end of the stream (or a broken one): the program is gone, and the server's whole
      // group goes with it. While the server runs, its group's ID is its own.
      const bool runs = still_runs(server);
      if (group > 0 && runs) ::killpg(group, SIGKILL);
      signal_pidfd(server, SIGKILL);
      // A server that had ended already may have left members of its group.
      if (group > 0 && !runs) end_group(group);
      ::_exit(0);
    }
  }
}

}  // namespace

// Every way out is _exit: nothing here needs the C library's or a sanitizer's exit handlers.
int main(int argc, char** argv) {
  if (argc != 3) ::_exit(watch::kStatusUsage);
  const int from_program = descriptor_argument(argv[1]);
  const int server = descriptor_argument(argv[2]);
  if (from_program < 0 || server < 0 || from_program == server || !is_socket(from_program) ||
      !is_pidfd(server)) {
    ::_exit(watch::kStatusUsage);
  }
  const pid_t pid = pid_of(server);
  const pid_t group = pid > 0 && ::getpgid(pid) == pid ? pid : -1;
  // Nothing of ours keeps a folder in use, so that a disk the program was started from can go.
  // Should that fail, the watcher works from where it is all the same.
  [[maybe_unused]] const int moved = ::chdir("/");
  // The process that was started ends at once, so the watcher is nobody's child to reap and
  // lives on when the program is gone.
  const pid_t watcher = ::fork();
  if (watcher != 0) ::_exit(watcher < 0 ? 1 : 0);
  watch_server(from_program, server, group);
}
