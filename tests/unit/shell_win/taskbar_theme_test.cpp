// The taskbar's theme read from the real registry of the test's Wine prefix, and the tray picture
// it gives: only the DWORD 1 of SystemUsesLightTheme means a light taskbar.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/win/taskbar_theme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zivuzi::shell {
namespace {

// Sets SystemUsesLightTheme for a test and puts back what was there before.
class LightThemeValue {
 public:
  // Must be built before the test touches the value, since the destructor can only put back what
  // was read here.
  LightThemeValue() {
    DWORD size = sizeof(saved_);
    // The type filter lets only a DWORD count as present, which is what fits into the four bytes
    // of saved_.
    had_ = RegGetValueW(HKEY_CURRENT_USER, win::kPersonalizeKey, win::kSystemUsesLightTheme,
                        RRF_RT_REG_DWORD, nullptr, &saved_, &size) == ERROR_SUCCESS;
  }
  ~LightThemeValue() {
    if (had_) {
      set(REG_DWORD, &saved_, sizeof(saved_));
    } else {
      remove();
    }
  }
  LightThemeValue(const LightThemeValue&) = delete;
  LightThemeValue& operator=(const LightThemeValue&) = delete;

  void set_dword(DWORD value) { set(REG_DWORD, &value, sizeof(value)); }
  // The size counts the terminating null, as REG_SZ data needs: L"1" gives (1 + 1) * 2 = 4 bytes,
  // as many as a DWORD, so in that case only the type tells the two apart.
  void set_text(const std::wstring& text) {
    set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  static void remove() {
    HKEY key = nullptr;
    // Without the key there is no value to delete, so a failed open simply ends the call.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win::kPersonalizeKey, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    RegDeleteValueW(key, win::kSystemUsesLightTheme);
    RegCloseKey(key);
  }

 private:
  static void set(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // Opens the key or creates it if it is absent, so the tests also run in a fresh prefix. A
    // failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, win::kPersonalizeKey, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, win::kSystemUsesLightTheme, 0, type,
                             static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  DWORD saved_ = 0;
  bool had_ = false;
};

// At most one of dword and text is set in a case; with neither, the value stays absent.
struct ThemeCase {
  const char* name;
  std::optional<DWORD> dword;
  std::optional<std::wstring> text;
  bool light;
};

TEST(TaskbarTheme, OnlyTheDwordOneGivesTheLightTaskbarItsDarkStrokedPicture) {
  // One-pixel pictures in three different colours, so comparing pixels shows which one image_for
  // picked.
  const TrayImages images{RgbaImage{{1, 1, 1, 255}, 1, 1}, RgbaImage{{2, 2, 2, 255}, 1, 1},
                          RgbaImage{{3, 3, 3, 255}, 1, 1}};
  const ThemeCase cases[] = {
      {"no value", std::nullopt, std::nullopt, false},
      {"DWORD 0", 0u, std::nullopt, false},
      {"DWORD 1", 1u, std::nullopt, true},
      {"DWORD 2", 2u, std::nullopt, false},
      {"text 1 (not a DWORD)", std::nullopt, L"1", false},
  };
  LightThemeValue value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the user's own value or the one from the case before; otherwise "no value" would test
    // whatever was there.
    LightThemeValue::remove();
    if (c.dword) value.set_dword(*c.dword);
    if (c.text) value.set_text(*c.text);
    const TaskbarTheme theme = win::current_taskbar_theme();
    EXPECT_EQ(theme, c.light ? TaskbarTheme::kLight : TaskbarTheme::kDark);
    EXPECT_EQ(image_for(images, theme).pixels, (c.light ? images.on_light : images.on_dark).pixels);
  }
}

TEST(TaskbarTheme, OnlyTheColourSetChangeIsATheme) {
  // The whole name counts, but not its case: the lower-case spelling passes, while one extra
  // letter at the end does not.
  EXPECT_TRUE(win::names_theme_change(L"ImmersiveColorSet"));
  EXPECT_TRUE(win::names_theme_change(L"immersivecolorset"));
  EXPECT_FALSE(win::names_theme_change(nullptr));
  EXPECT_FALSE(win::names_theme_change(L""));
  EXPECT_FALSE(win::names_theme_change(L"Environment"));
  EXPECT_FALSE(win::names_theme_change(L"ImmersiveColorSetX"));
}

}  // namespace
}  // namespace zivuzi::shell
