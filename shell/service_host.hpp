#pragma once
// The service role's view of the platform's service manager: systemd through sd_notify on
// Linux, the service control manager on Windows.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace zivuzi::shell {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Supervision has started (systemd: READY=1; Windows: SERVICE_RUNNING).
  virtual void ready() = 0;
  // The status line as it changes (systemd: STATUS=; Windows: nothing to tell).
  virtual void status(std::string_view line) = 0;
  // The orderly stop has begun and takes at most `wait_hint` (systemd: STOPPING=1; Windows:
  // SERVICE_STOP_PENDING with that wait hint).
  virtual void stopping(std::chrono::milliseconds wait_hint) = 0;
  // How often keep_alive() must come for the manager to think the service alive; nothing when
  // the manager watches nothing.
  virtual std::optional<std::chrono::milliseconds> keep_alive_interval() const = 0;
  // The supervision loop is alive (systemd: WATCHDOG=1).
  virtual void keep_alive() = 0;
};

// Runs `body` as the service named `name` and returns the process's exit status. Linux: on this
// thread at once; SIGTERM and SIGINT request the stop token. Windows: from the service control
// dispatcher's service function; stop, shutdown and pre-shutdown request the stop token. `body`
// returns once the service has ended in order.
int run_as_service(std::string_view name,
                   const std::function<int(ServiceHost& host, std::stop_token stop)>& body);

}  // namespace zivuzi::shell
