#pragma once
// What an installation sets up for the service beyond registering it, run once by the installer
// with the rights of the system: the platform's service manager and file permissions.

#include "common/error.hpp"

namespace zivuzi::shell {

// For the installed service: the service manager starts it again after a failure (after
// 1 s, 10 s and 60 s; the count starts over after a day without one), and its data folder exists
// with full control for the service's account and Administrators and nothing for anyone else.
// Windows: the Windows Installer package runs it as the system (`zivuzi.exe --configure-service`);
// elsewhere the package's unit file says all of it, and this fails.
Result<void> configure_installed_service();

}  // namespace zivuzi::shell
