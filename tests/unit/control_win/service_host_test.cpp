// The service host with the real service control manager: this test program registers itself as
// a service and is started by the manager with --as-test-service, before the tests would run.
// Also reads back what the installer's configuration step sets on a service.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/service_host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/paths.hpp"
#include "shell/service_install.hpp"
#include "shell/service_setup.hpp"
#include "shell/win/service_folder.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

// Not zero, so that the manager records the end as a service-specific error and the value can be
// read back from the status.
constexpr int kServiceExitStatus = 7;
constexpr char kServiceArg[] = "--as-test-service";

// Evaluated while globals are initialized, before main. In the process that the manager starts it
// runs the whole service and exits, so no test runs there; in an ordinary run it is false.
const bool kAsService = [] {
  const std::wstring line = GetCommandLineW();
  if (line.find(win::widen(kServiceArg)) == std::wstring::npos) return false;
  // The service's name is the last word of its command line.
  const std::string name = win::narrow(line.substr(line.find_last_of(L' ') + 1));
  // The body plays a minimal service: it reports ready, sleeps until a stop is requested,
  // announces how long stopping may take and returns its status.
  const int status = run_as_service(name, [](ServiceHost& host, std::stop_token stop) {
    host.ready();
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a stop request is the one thing that ends the wait; a
    // spurious wakeup goes back to sleep. Waiting with a stop token needs condition_variable_any,
    // as the plain condition_variable has no such overload.
    stopped.wait(lock, stop, [] { return false; });
    host.stopping(std::chrono::milliseconds(1500));
    return kServiceExitStatus;
  });
  ExitProcess(static_cast<UINT>(status));
}();

// Service handles must be closed with CloseServiceHandle, not CloseHandle. unique_ptr skips the
// deleter for null, so a failed open needs no special case.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Waits up to 30 s for the service to reach `state`; the last status read either way.
SERVICE_STATUS wait_for_state(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS status{};
  for (int i = 0; i < 300; ++i) {
    // A failed query ends the wait as well, and so does running out of the 300 rounds of 100 ms.
    // Callers that depend on the state must compare it themselves.
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState == state) break;
    Sleep(100);
  }
  return status;
}

// Registers this program under a name of its own for each test and removes it afterwards. Nothing
// is started here: a test that needs the service running starts it itself.
class RegisteredService : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << win::last_error_message();
    name_ = L"ZivuziTest" + std::to_wstring(GetCurrentProcessId());
    // The name must stay the last word, because the service process takes everything after the
    // last space as its name. The quotes protect a program path that contains spaces.
    const std::wstring command = L"\"" + executable_path().value().native() + L"\" " +
                                 win::widen(kServiceArg) + L" " + name_;
    service_.reset(CreateServiceW(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    ASSERT_TRUE(service_) << win::last_error_message();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, and then there may be no service to remove.
    if (!service_) return;
    SERVICE_STATUS status{};
    // The result is ignored on purpose: a service that was not started or has already stopped
    // refuses the control, and that is fine here.
    ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    wait_for_state(service_.get(), SERVICE_STOPPED);
    DeleteService(service_.get());
  }

  // Members are destroyed in reverse order, so the service's handle is closed before the
  // manager's.
  ServiceHandle manager_;
  ServiceHandle service_;
  std::wstring name_;
};

TEST_F(RegisteredService, RunsOnceReadyStopsOnTheManagersWordAndEndsWithItsStatus) {
  ASSERT_TRUE(StartServiceW(service_.get(), 0, nullptr)) << win::last_error_message();
  // StartServiceW returns before the service is up, so the state has to be polled until the body
  // has called ready().
  SERVICE_STATUS status = wait_for_state(service_.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted & SERVICE_ACCEPT_STOP,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP));

  ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
      << win::last_error_message();
  status = wait_for_state(service_.get(), SERVICE_STOPPED);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The manager keeps the program's own status in a second field, which has meaning just when the
  // first holds this code. A status of 7 is therefore seen as this code together with 7.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, static_cast<DWORD>(kServiceExitStatus));
}

TEST(ServiceRecovery, RestartsAfterOneTenAndSixtySecondsAndForgetsFailuresAfterADay) {
  const std::vector<SC_ACTION> actions = win::service_recovery_actions();
  ASSERT_EQ(actions.size(), 3u);
  // SC_ACTION delays are in milliseconds, while the reset period below is in seconds: 24 * 60 * 60
  // = 86400, one day.
  const DWORD delays[] = {1000, 10000, 60000};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions[i].Delay, delays[i]);
  }
  EXPECT_EQ(win::kFailureResetSeconds, 24u * 60 * 60);
}

// Wine's manager takes recovery actions and forgets them (there is nothing to read back here);
// what shows is that the configuration reaches a registered service, makes the data folder, and
// names a service that is not there.
TEST_F(RegisteredService, ConfigurationReachesTheServiceAndMakesTheDataFolder) {
  auto configured = win::configure_service(win::narrow(name_));
  ASSERT_TRUE(configured) << configured.error().message;
  auto folder = win::service_folder_path();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(folder->filename(), std::filesystem::path(L"Kestrova Zivuzi"));
  // Again over the folder that is there now.
  configured = win::configure_service(win::narrow(name_));
  ASSERT_TRUE(configured) << configured.error().message;

  auto missing = win::configure_service("ZivuziNoSuchService");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("ZivuziNoSuchService"), std::string::npos);
}

// Uses the product's real service name, so the test needs a machine where that service is not
// installed. The registered program path is not run, as the service is never started.
TEST(ServiceEnabled, OnlyWhileTheServiceIsRegisteredToStartWithTheMachine) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager) << win::last_error_message();
  EXPECT_FALSE(service_enabled()) << "nothing registered yet";
  ServiceHandle service(CreateServiceW(
      manager.get(), win::kServiceName, L"Kestrova Zivuzi", SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
      L"C:\\nowhere\\zivuzi.exe --service", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service) << win::last_error_message();
  EXPECT_FALSE(service_enabled()) << "started on demand only";
  // Changes the start type alone: SERVICE_NO_CHANGE and the null arguments leave the other
  // settings as they were.
  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_TRUE(service_enabled());
  ASSERT_TRUE(DeleteService(service.get()));
  // DeleteService just marks the service for deletion. It goes away once the last handle to it is
  // closed, so the handle is released before asking again.
  service.reset();
  EXPECT_FALSE(service_enabled());
}

TEST(ServiceHost, AProgramNotStartedByTheManagerIsToldSoAndFails) {
  bool ran = false;
  // Run from an ordinary process, the call must return with a failure instead of waiting for a
  // manager, and without entering the body. `ran` would reveal a body that was run and its 0
  // thrown away.
  const int status = run_as_service("ZivuziNotStarted", [&](ServiceHost&, std::stop_token) {
    ran = true;
    return 0;
  });
  EXPECT_NE(status, 0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zivuzi::shell
