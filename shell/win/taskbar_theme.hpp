#pragma once
// The taskbar's colour theme as the user has set it (Settings, Personalisation, Colours).

#include "shell/tray_images.hpp"

namespace zivuzi::shell::win {

// Where the user's choice lives, below HKEY_CURRENT_USER.
inline constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kSystemUsesLightTheme[] = L"SystemUsesLightTheme";

// The theme now: light when SystemUsesLightTheme is the DWORD 1, dark otherwise (the value
// missing, of another type, or any other number).
TaskbarTheme current_taskbar_theme();

// Whether a WM_SETTINGCHANGE with `setting` as its text may have changed the theme.
bool names_theme_change(const wchar_t* setting);

}  // namespace zivuzi::shell::win
