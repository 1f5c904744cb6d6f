// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdint>
#include <optional>

#include "shell/win/taskbar_theme.hpp"

namespace zivuzi::shell::win {

TaskbarTheme current_taskbar_theme() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kSystemUsesLightTheme,
                                      RRF_RT_REG_DWORD, nullptr, &value, &size);
  return taskbar_theme(status == ERROR_SUCCESS ? std::optional<std::uint32_t>(value)
                                               : std::nullopt);
}

bool names_theme_change(const wchar_t* setting) {
  return setting != nullptr &&
         CompareStringOrdinal(setting, -1, L"ImmersiveColorSet", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace zivuzi::shell::win
