// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>

#include "shell/service_install.hpp"
#include "shell/win/service_folder.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace win {

// Owns a service control manager handle.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

namespace {

constexpr char kFolderName[] = "Kestrova Zivuzi";

}  // namespace

std::vector<SC_ACTION> service_recovery_actions() {
  return {{SC_ACTION_RESTART, 1'000}, {SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 60'000}};
}

Result<std::filesystem::path> service_folder_path() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  if (FAILED(result)) {
    CoTaskMemFree(folder);
    return fail("could not find the ProgramData folder: " +
                system_message(static_cast<DWORD>(result)));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path / kFolderName;
}

Result<std::filesystem::path> ensure_service_folder() {
  auto path = service_folder_path();
  if (!path) return path;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceFolderSddl, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return fail("could not make the data folder's permissions: " + last_error_message());
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (CreateDirectoryW(path->c_str(), &attributes)) return path;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail("could not make " + narrow(path->native()) + ": " + last_error_message());
  }
  // It was there: whatever it had is replaced, and what it holds inherits the new permissions.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = path->native();
  const DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    return fail("could not set the permissions of " + narrow(name) + ": " + system_message(set));
  }
  return path;
}

Result<void> configure_service(std::string_view name) {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return fail("could not reach the service control manager: " + last_error_message());
  }
  const std::wstring service_name = widen(name);
  UniqueServiceHandle service(
      OpenServiceW(manager.get(), service_name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) {
    return fail("could not open the service " + std::string(name) + ": " + last_error_message());
  }
  std::vector<SC_ACTION> actions = service_recovery_actions();
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return fail("could not set the service's recovery actions: " + last_error_message());
  }
  // A stop with a failure status (the supervision could not run) counts as a failure too, not
  // only the end of the process without a stop.
  // A manager that does not know this setting (Wine's answers ERROR_INVALID_LEVEL) still
  // restarts a service whose process ended without a stop, which is what matters most.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return fail("could not set the service's failure flag: " + last_error_message());
  }
  if (auto folder = ensure_service_folder(); !folder) return std::unexpected(folder.error());
  return {};
}

}  // namespace win

Result<void> configure_installed_service() {
  return win::configure_service(win::narrow(win::kServiceName));
}

}  // namespace zivuzi::shell
