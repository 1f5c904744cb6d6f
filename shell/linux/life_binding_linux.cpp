#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shell/child_process.hpp"
#include "shell/linux/life_binding.hpp"
#include "shell/linux/os_error.hpp"
#include "shell/linux/pidfd.hpp"
#include "shell/linux/watch_protocol.hpp"
#include "shell/paths.hpp"

extern char** environ;

namespace zivuzi::shell {
namespace {

// Where the watcher finds its two descriptors; the standard streams come before them.
constexpr int kWatcherSocket = 3;
constexpr int kWatcherPidfd = 4;

// A copy of `fd` at `lowest` or above (close-on-exec), replacing it.
Result<UniqueFd> at_or_above(UniqueFd fd, int lowest) {
  if (fd.get() >= lowest) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return fail(os_message(errno));
  return UniqueFd(moved);
}

class WatcherSpawn {
 public:
  WatcherSpawn() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~WatcherSpawn() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  WatcherSpawn(const WatcherSpawn&) = delete;
  WatcherSpawn& operator=(const WatcherSpawn&) = delete;

  // The watcher gets `socket` and `pidfd` at 3 and 4, /dev/null as its standard streams and no
  // other descriptor: not the single-instance lock, not a pipe of the server's. Both must be
  // above 4 here, so that no step below overwrites one before it is copied.
  int set_up(int socket, int pidfd) {
    int error = ::posix_spawn_file_actions_adddup2(&actions_, socket, kWatcherSocket);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, pidfd, kWatcherPidfd);
    if (error == 0) {
      error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDWR, 0);
    }
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    if (error == 0) {
      error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, kWatcherPidfd + 1);
    }
    // Default signal handling with nothing blocked, whatever our threads have set; and a
    // session of its own, so that a terminal's Ctrl-C or hang-up, which is for the program
    // (it ends the server itself), reaches the watcher only through the socket.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (error == 0) {
      error = ::posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<LifeBinding> LifeBinding::bind(pid_t child) {
  auto self = executable_path();
  if (!self) return std::unexpected(self.error());
  return bind(child, locate_sidecar(self->parent_path(), watch::kProgramName));
}

Result<LifeBinding> LifeBinding::bind(pid_t child, const std::filesystem::path& watcher) {
  // Every descriptor is moved above the standard streams: one of them is closed when our
  // program was started without it, and the next descriptor would land there, where a later
  // redirection of that stream would silently replace it.
  UniqueFd opened(open_pidfd(child));
  if (!opened) return fail(os_message(errno));
  auto child_fd = at_or_above(std::move(opened), kWatcherPidfd + 1);
  if (!child_fd) return std::unexpected(child_fd.error());
  // A socket pair rather than a pipe: a release sent after the watcher has gone fails with
  // EPIPE instead of raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(os_message(errno));
  }
  UniqueFd theirs(fds[0]);
  UniqueFd ours(fds[1]);
  auto for_watcher = at_or_above(std::move(theirs), kWatcherPidfd + 1);
  if (!for_watcher) return std::unexpected(for_watcher.error());
  auto to_watcher = at_or_above(std::move(ours), 3);
  if (!to_watcher) return std::unexpected(to_watcher.error());

  WatcherSpawn spawn;
  if (const int error = spawn.set_up(for_watcher->get(), child_fd->get())) {
    return fail(os_message(error));
  }
  const std::string program = watcher.native();
  const std::string socket_arg = std::to_string(kWatcherSocket);
  const std::string pidfd_arg = std::to_string(kWatcherPidfd);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket_arg.c_str()),
                  const_cast<char*>(pidfd_arg.c_str()), nullptr};
  pid_t started = -1;
  if (const int error =
          ::posix_spawn(&started, program.c_str(), spawn.actions(), spawn.attr(), argv, environ)) {
    return fail(program + ": " + os_message(error));
  }
  // The process we started ends as soon as the watcher it forked runs.
  int status = 0;
  while (::waitpid(started, &status, 0) < 0) {
    if (errno != EINTR) return fail(program + ": " + os_message(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(program + ": the watcher did not start");
  }
  return LifeBinding(std::move(*to_watcher));
}

Result<void> LifeBinding::release(int keep_open) {
  if (!to_watcher_) return {};
  char byte = watch::kRelease;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (keep_open >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &keep_open, sizeof(int));
  }
  ssize_t written;
  do {
    written = ::sendmsg(to_watcher_.get(), &message, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  // A watcher that is already gone (its child ended) needs no release.
  if (written != 1 && errno != EPIPE) return fail(os_message(errno));
  to_watcher_.reset();
  return {};
}

}  // namespace zivuzi::shell
