// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include <memory>
#include <vector>

#include "shell/service_setup.hpp"
#include "shell/win/service_folder.hpp"

namespace zivuzi::shell {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

}  // namespace

ServiceFolders service_folders() {
  // Without the known folder (a broken profile) the usual place, so the service still says
  // where it looked.
  const std::filesystem::path folder = win::service_folder_path().value_or(
      std::filesystem::path(L"C:\\ProgramData\\Kestrova Zivuzi"));
  return {folder, folder};
}

bool service_enabled() {
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  UniqueServiceHandle service(OpenServiceW(manager.get(), win::kServiceName, SERVICE_QUERY_CONFIG));
  if (!service) return false;
  DWORD size = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 ||
      !QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                           size, &size)) {
    return false;
  }
  return reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType == SERVICE_AUTO_START;
}

}  // namespace zivuzi::shell
