#include "shell/win/service_status.hpp"

namespace zivuzi::shell::win {

ServiceStatusKeeper::ServiceStatusKeeper(std::function<void(const SERVICE_STATUS&)> report)
    : report_(std::move(report)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

void ServiceStatusKeeper::set(DWORD state, DWORD wait_hint_ms) {
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
  status_.dwCurrentState = state;
  status_.dwWaitHint = pending ? wait_hint_ms : 0;
  status_.dwControlsAccepted =
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
          : 0;
  // A report is made under the lock, so the manager hears the changes in their order.
  report_(status_);
}

void ServiceStatusKeeper::starting() {
  std::lock_guard lock(mutex_);
  set(SERVICE_START_PENDING, kStartWaitHintMs);
}

void ServiceStatusKeeper::running() {
  std::lock_guard lock(mutex_);
  if (stop_requested_ || status_.dwCurrentState != SERVICE_START_PENDING) return;
  set(SERVICE_RUNNING, 0);
}

void ServiceStatusKeeper::stopping(DWORD wait_hint_ms) {
  std::lock_guard lock(mutex_);
  if (status_.dwCurrentState == SERVICE_STOPPED) return;
  set(SERVICE_STOP_PENDING, wait_hint_ms);
}

void ServiceStatusKeeper::stopped(int exit_status) {
  std::lock_guard lock(mutex_);
  status_.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = exit_status == 0 ? 0 : static_cast<DWORD>(exit_status);
  set(SERVICE_STOPPED, 0);
}

DWORD ServiceStatusKeeper::control(DWORD control, const std::function<void()>& request_stop) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        if (status_.dwCurrentState == SERVICE_STOPPED) return NO_ERROR;
        first = !stop_requested_;
        stop_requested_ = true;
        if (first) set(SERVICE_STOP_PENDING, kStopWaitHintMs);
      }
      if (first) request_stop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(mutex_);
      report_(status_);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

SERVICE_STATUS ServiceStatusKeeper::current() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace zivuzi::shell::win
