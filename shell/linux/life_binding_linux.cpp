#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "shell/linux/life_binding.hpp"
#include "shell/linux/pidfd.hpp"

namespace zivuzi::shell {
namespace {

std::string os_message(int code) { return std::system_category().message(code); }

// The byte that dismisses the watcher; the end of the stream instead means that we are gone.
constexpr char kRelease = 'r';

// Closes every descriptor but `keep_a` and `keep_b`, from 3 up.
void close_all_but(int keep_a, int keep_b) {
  const unsigned low = static_cast<unsigned>(std::min(keep_a, keep_b));
  const unsigned high = static_cast<unsigned>(std::max(keep_a, keep_b));
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
}

// The watcher's whole life. It runs in a process forked from a threaded one, so it makes system
// calls only: no allocation, no locks, no library state.
[[noreturn]] void watch(int from_us, int child) {
  // Its own session: a terminal's Ctrl-C or hang-up is for the program, which ends the child
  // itself, and reaches the watcher only through the socket.
  ::setsid();
  close_all_but(from_us, child);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int stream = 0; stream <= 2; ++stream) ::dup2(null, stream);
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (;;) {
    pollfd ready[2] = {{from_us, POLLIN, 0}, {child, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (ready[1].revents != 0) ::_exit(0);  // the child has ended: nothing left to guard
    if (ready[0].revents != 0) {
      char byte = 0;
      const ssize_t got = ::read(from_us, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1 && byte == kRelease) ::_exit(0);
      // The end of the stream (or a broken one): our program is gone.
      signal_pidfd(child, SIGKILL);
      ::_exit(0);
    }
  }
}

}  // namespace

Result<LifeBinding> LifeBinding::bind(pid_t child) {
  UniqueFd child_fd(open_pidfd(child));
  if (!child_fd) return fail(os_message(errno));
  // A socket pair rather than a pipe: a release sent after the watcher has gone fails with
  // EPIPE instead of raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(os_message(errno));
  UniqueFd from_us(fds[0]);
  UniqueFd to_watcher(fds[1]);

  // The watcher is started from an intermediate process that ends at once, so it is nobody's
  // child to reap and lives on when we are gone. Everything it needs exists before the fork.
  const pid_t middle = ::fork();
  if (middle < 0) return fail(os_message(errno));
  if (middle == 0) {
    // No fork handlers here: this process has one thread, whose locks may be held by threads
    // that were not copied.
    const pid_t watcher = ::_Fork();
    if (watcher == 0) watch(from_us.get(), child_fd.get());
    ::_exit(watcher < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the watcher did not start");
  return LifeBinding(std::move(to_watcher));
}

Result<void> LifeBinding::release() {
  if (!to_watcher_) return {};
  ssize_t written;
  do {
    written = ::send(to_watcher_.get(), &kRelease, 1, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  // A watcher that is already gone (its child ended) needs no release.
  if (written != 1 && errno != EPIPE) return fail(os_message(errno));
  to_watcher_.reset();
  return {};
}

}  // namespace zivuzi::shell
