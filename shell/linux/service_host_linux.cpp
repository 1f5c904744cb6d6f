// The service role under systemd: sd_notify for what it does, SIGTERM and SIGINT for its stop.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "shell/linux/unique_fd.hpp"
#include "shell/service_host.hpp"

namespace zivuzi::shell {
namespace {

class SystemdHost : public ServiceHost {
 public:
  void ready() override { (void)sd_notify(0, "READY=1"); }

  void status(std::string_view line) override {
    // One line: a line feed would end the assignment and start another.
    std::string message = "STATUS=";
    for (const char c : line) message += c == '\n' ? ' ' : c;
    (void)sd_notify(0, message.c_str());
  }

  void stopping(std::chrono::milliseconds) override { (void)sd_notify(0, "STOPPING=1"); }

  std::optional<std::chrono::milliseconds> keep_alive_interval() const override {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
  }

  void keep_alive() override { (void)sd_notify(0, "WATCHDOG=1"); }
};

}  // namespace

int run_as_service(std::string_view,
                   const std::function<int(ServiceHost& host, std::stop_token stop)>& body) {
  // The stop signals are taken by a thread of ours through a signalfd, so they must reach no
  // thread as signals: blocked here, before any other thread exists, and so in all that follow.
  // Servers are started with an empty mask (the child-process layer sets it).
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC));
  UniqueFd done(::eventfd(0, EFD_CLOEXEC));

  std::stop_source stop;
  std::thread watcher;
  if (signals && done) {
    watcher = std::thread([&] {
      for (;;) {
        pollfd watched[2] = {{signals.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        if ((watched[1].revents & POLLIN) != 0) return;
        signalfd_siginfo info{};
        if (::read(signals.get(), &info, sizeof(info)) == sizeof(info)) stop.request_stop();
      }
    });
  } else {
    // No descriptors: the signals end the process as they would by default, which systemd
    // counts as a stop it asked for.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  SystemdHost host;
  const int code = body(host, stop.get_token());
  if (watcher.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(done.get(), &one, sizeof(one));
    watcher.join();
  }
  return code;
}

}  // namespace zivuzi::shell
