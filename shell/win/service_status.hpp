#pragma once
// What the service tells the service control manager, and what it does with each control: the
// decisions of the service host, apart from the calls that carry them out.

#include <windows.h>

#include <functional>
#include <mutex>

namespace zivuzi::shell::win {

// How long a start may take before the manager thinks it hung: until supervision has started.
inline constexpr DWORD kStartWaitHintMs = 30'000;
// How long a stop takes at most, reported at once when the manager asks for it, until the
// service's own orderly stop says how long it takes.
inline constexpr DWORD kStopWaitHintMs = 10'000;

// The service's state as the manager hears it. Each change goes to `report` (SetServiceStatus,
// or a test's recorder); the calls may come from the service's thread and the manager's handler
// thread at once.
class ServiceStatusKeeper {
 public:
  explicit ServiceStatusKeeper(std::function<void(const SERVICE_STATUS&)> report);

  // SERVICE_START_PENDING, as soon as the service function runs.
  void starting();
  // SERVICE_RUNNING, taking stop, shutdown and pre-shutdown; nothing when a stop was already
  // asked for, which the start does not overtake.
  void running();
  // SERVICE_STOP_PENDING with `wait_hint_ms` and the next checkpoint, taking no control.
  void stopping(DWORD wait_hint_ms);
  // SERVICE_STOPPED, the last report: exit status 0 is NO_ERROR, any other one is told as a
  // service-specific error with that code, so the manager counts it as a failure.
  void stopped(int exit_status);

  // The handler's answer to `control`: stop, shutdown and pre-shutdown report a stop pending
  // and call `request_stop` (once, whatever comes again); interrogate reports again; anything
  // else is ERROR_CALL_NOT_IMPLEMENTED.
  DWORD control(DWORD control, const std::function<void()>& request_stop);

  SERVICE_STATUS current() const;

 private:
  void set(DWORD state, DWORD wait_hint_ms);

  mutable std::mutex mutex_;
  std::function<void(const SERVICE_STATUS&)> report_;
  SERVICE_STATUS status_{};
  bool stop_requested_ = false;
};

}  // namespace zivuzi::shell::win
