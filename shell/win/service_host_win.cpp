// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include <exception>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>

#include "shell/service_host.hpp"
#include "shell/win/service_folder.hpp"
#include "shell/win/service_status.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

// What the service's run shares with the dispatcher's callbacks.
struct ServiceRun {
  std::wstring name;
  const std::function<int(ServiceHost&, std::stop_token)>* body = nullptr;
  int exit_status = 1;
  std::optional<win::ServiceStatusKeeper> keeper;
  std::stop_source stop;
};
// The service function has no context parameter: the one run of this process is found here.
ServiceRun* g_run = nullptr;

class WinServiceHost final : public ServiceHost {
 public:
  explicit WinServiceHost(win::ServiceStatusKeeper& keeper) : keeper_(keeper) {}
  void ready() override { keeper_.running(); }
  void status(std::string_view) override {}
  void stopping(std::chrono::milliseconds wait_hint) override {
    keeper_.stopping(static_cast<DWORD>(wait_hint.count() > 0 ? wait_hint.count() : 0));
  }
  std::optional<std::chrono::milliseconds> keep_alive_interval() const override {
    return std::nullopt;
  }
  void keep_alive() override {}

 private:
  win::ServiceStatusKeeper& keeper_;
};

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void* context) {
  auto* run = static_cast<ServiceRun*>(context);
  return run->keeper->control(control, [run] { run->stop.request_stop(); });
}

void WINAPI service_main(DWORD, wchar_t**) {
  ServiceRun& run = *g_run;
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(run.name.c_str(), control_handler, &run);
  if (handle == nullptr) {
    std::cerr << "could not register the service's control handler: " << win::last_error_message()
              << std::endl;
    return;
  }
  run.keeper.emplace([handle](const SERVICE_STATUS& status) {
    SERVICE_STATUS copy = status;
    SetServiceStatus(handle, &copy);
  });
  run.keeper->starting();
  // The folder's permissions are the installer's; made again here when it went missing.
  if (auto folder = win::ensure_service_folder(); !folder) {
    std::cerr << folder.error().message << std::endl;
  }
  WinServiceHost host(*run.keeper);
  try {
    run.exit_status = (*run.body)(host, run.stop.get_token());
  } catch (const std::exception& e) {
    std::cerr << "the service ended on an unexpected error: " << e.what() << std::endl;
    run.exit_status = 1;
  } catch (...) {
    std::cerr << "the service ended on an unexpected error" << std::endl;
    run.exit_status = 1;
  }
  // The last word: the manager may end the process at any moment after it.
  run.keeper->stopped(run.exit_status);
}

}  // namespace

int run_as_service(std::string_view name,
                   const std::function<int(ServiceHost& host, std::stop_token stop)>& body) {
  ServiceRun run;
  run.name = win::widen(name);
  run.body = &body;
  g_run = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    g_run = nullptr;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "--service is for the service control manager, which starts the installed "
                   "service "
                << win::narrow(win::kServiceName) << "; this program was not started by it"
                << std::endl;
    } else {
      std::cerr << "could not reach the service control manager: " << win::system_message(error)
                << std::endl;
    }
    return 1;
  }
  g_run = nullptr;
  return run.exit_status;
}

}  // namespace zivuzi::shell
