#pragma once
// The argument text an installer is started with, as it goes on a Windows command line.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/update_description.hpp"

namespace zivuzi::update {

// One argument for an NSIS installer's command line. Enclosed in double quotes when it is empty
// or holds a space, a tab or "/". A double quote becomes \" and a run of n backslashes right
// before it becomes 2n backslashes (so 2n + 1 with the escaping one); when enclosed, a run of n
// backslashes at the end is doubled before the closing quote. Everything else is copied.
std::string escape_nsis_argument(std::string_view argument);

// One argument inside LAUNCHAPPARGS="..." of an msiexec command line. Empty becomes four double
// quotes; without space and double quote it is copied. Otherwise each double quote becomes four,
// then "-name=value" is written -name=""value"" and anything else ""argument"".
std::string escape_msi_argument(std::string_view argument);

// "/P /R /UPDATE /ARGS" (the install mode's switches) followed by every current argument but the
// first, each escaped for NSIS, joined by single spaces.
std::string nsis_arguments(InstallMode mode, std::span<const std::string> current_args);

// /i "<installer>" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<args>", the
// arguments being every current argument but the first, each escaped for MSI, joined by spaces.
std::string msi_arguments(InstallMode mode, const std::string& installer_path,
                          std::span<const std::string> current_args);

// The program that installs an MSI database: `system_root` + "\System32\msiexec.exe", or plain
// "msiexec.exe" when the variable is missing or not valid Unicode (pass nothing then).
std::string msiexec_program(const std::optional<std::string>& system_root);

}  // namespace zivuzi::update
