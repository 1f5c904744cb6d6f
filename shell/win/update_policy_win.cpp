// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include "shell/update_policy.hpp"

namespace zivuzi::shell {

bool updates_managed_by_administrator() {
  DWORD value = 1;
  DWORD size = sizeof(value);
  // The 64-bit view: the package installs 64-bit components, and the policies key is shared by
  // both views on current Windows anyway.
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Kestrova\\Zivuzi", L"Updates",
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &size);
  // A missing key or value, or one of another type, leaves the updates to the program.
  return status == ERROR_SUCCESS && value == 0;
}

}  // namespace zivuzi::shell
