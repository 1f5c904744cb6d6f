#pragma once
// The service's data folder on Windows, %ProgramData%\Kestrova Zivuzi: it holds the server's
// configuration (which may hold account details), the record and the log.

#include <windows.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::shell::win {

// The service's name with the service control manager, as the Windows Installer package
// registers it.
inline constexpr wchar_t kServiceName[] = L"KestrovaZivuzi";

// Full control for the local system, Administrators and LocalService (the service's account),
// for the folder and everything in it; the DACL is protected, so nothing is inherited from
// %ProgramData% (where every user may read).
inline constexpr wchar_t kServiceFolderSddl[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";

// %ProgramData%\Kestrova Zivuzi.
Result<std::filesystem::path> service_folder_path();

// Makes the folder with kServiceFolderSddl when it is missing, or sets kServiceFolderSddl on it
// (and so on what it holds) when it is there. Needs the right to change its permissions: the
// system, an administrator, or the service's account once the folder is the service's.
Result<std::filesystem::path> ensure_service_folder();

// configure_installed_service() for the service `name`.
Result<void> configure_service(std::string_view name);

// The service's recovery actions: started again 1 s after a first failure, 10 s after a second,
// 60 s after each further one.
std::vector<SC_ACTION> service_recovery_actions();
// The failure count starts over after a day without a failure.
inline constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

}  // namespace zivuzi::shell::win
