// The machine policy that hands the program's updates to the administrator, read from the real
// registry of the test's Wine prefix. Only the DWORD 0 of "Updates" turns the updates off.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/update_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zivuzi::shell {
namespace {

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Kestrova\\Zivuzi";

// Removes the policy key (and with it any value) when the test ends, as before it began.
class PolicyKey {
 public:
  PolicyKey() { remove(); }
  ~PolicyKey() { remove(); }
  PolicyKey(const PolicyKey&) = delete;
  PolicyKey& operator=(const PolicyKey&) = delete;

  void set_dword(DWORD value) { set(REG_DWORD, &value, sizeof(value)); }
  void set_text(const std::wstring& text) {
    set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  static void remove() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY, 0); }
  static void set(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Updates", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

struct PolicyCase {
  const char* name;
  std::optional<DWORD> dword;
  std::optional<std::wstring> text;
  bool managed;
};

TEST(UpdatePolicy, OnlyTheDwordZeroHandsUpdatesToTheAdministrator) {
  const PolicyCase cases[] = {
      {"no policy", std::nullopt, std::nullopt, false},
      {"DWORD 0", 0u, std::nullopt, true},
      {"DWORD 1", 1u, std::nullopt, false},
      {"text 0 (not a DWORD)", std::nullopt, L"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyKey key;
    if (c.dword) key.set_dword(*c.dword);
    if (c.text) key.set_text(*c.text);
    EXPECT_EQ(updates_managed_by_administrator(), c.managed);
  }
}

}  // namespace
}  // namespace zivuzi::shell
