// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/sign_in_start.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the Task Manager's Startup tab and the Settings app keep each Run value's switch.
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// One open registry key, closed with its owner.
class UniqueKey {
 public:
  UniqueKey() = default;
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The value's bytes; nothing when the key or the value does not exist.
Result<std::optional<std::vector<std::uint8_t>>> read_value(HKEY root, const wchar_t* key,
                                                            const std::wstring& name) {
  DWORD size = 0;
  LSTATUS status = RegGetValueW(root, key, name.c_str(), RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY,
                                nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return std::optional<std::vector<std::uint8_t>>();
  }
  if (status != ERROR_SUCCESS) return fail(win::system_message(static_cast<DWORD>(status)));
  std::vector<std::uint8_t> bytes(size);
  status = RegGetValueW(root, key, name.c_str(), RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, nullptr,
                        bytes.data(), &size);
  if (status != ERROR_SUCCESS) return fail(win::system_message(static_cast<DWORD>(status)));
  bytes.resize(size);
  return std::optional(std::move(bytes));
}

Result<void> write_value(HKEY root, const wchar_t* key, const std::wstring& name, DWORD type,
                         const void* data, DWORD size) {
  UniqueKey opened;
  LSTATUS status = RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                   nullptr, opened.out(), nullptr);
  if (status != ERROR_SUCCESS) return fail(win::system_message(static_cast<DWORD>(status)));
  status =
      RegSetValueExW(opened.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) return fail(win::system_message(static_cast<DWORD>(status)));
  return {};
}

// The switch's value as the Task Manager writes it: 12 bytes, the first 02 for on and 03 for
// off; off carries the time it was turned off (a FILETIME) after four zero bytes.
std::array<std::uint8_t, 12> approved_value(bool on) {
  std::array<std::uint8_t, 12> value{};
  value[0] = on ? 0x02 : 0x03;
  if (!on) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    for (int i = 0; i < 8; ++i) value[4 + i] = static_cast<std::uint8_t>(ticks >> (8 * i));
  }
  return value;
}

// A value whose first byte has its lowest bit set is off (03, and 07 as some versions write it);
// a missing or empty one leaves the Run value on.
bool approved(const std::optional<std::vector<std::uint8_t>>& value) {
  return !value || value->empty() || ((*value)[0] & 1) == 0;
}

class StartupApproved final : public SignInStartSwitch {
 public:
  explicit StartupApproved(SignInStartOptions options)
      : options_(std::move(options)), name_(win::widen(options_.name)) {}

  Result<SignInStart> read() override {
    // A machine-wide installation starts through the machine's Run value, which the administrator
    // writes or leaves out (AUTOSTART=0), and whose switch is the machine's.
    const HKEY root = options_.machine_wide ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    auto run = read_value(root, kRunKey, name_);
    if (!run) return std::unexpected(run.error());
    if (!*run) return SignInStart{false, options_.machine_wide};
    auto switched = read_value(root, kApprovedKey, name_);
    if (!switched) return std::unexpected(switched.error());
    return SignInStart{approved(*switched), options_.machine_wide};
  }

  Result<void> set(bool on) override {
    if (options_.machine_wide) return fail("the administrator decides the start at sign-in");
    if (on) {
      // The setup writes the Run value; where it was left out there, it is written here.
      auto run = read_value(HKEY_CURRENT_USER, kRunKey, name_);
      if (!run) return std::unexpected(run.error());
      if (!*run) {
        const std::wstring command = L"\"" + options_.executable.wstring() + L"\"";
        if (auto written = write_value(HKEY_CURRENT_USER, kRunKey, name_, REG_SZ, command.c_str(),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
            !written) {
          return written;
        }
      }
    }
    const auto value = approved_value(on);
    return write_value(HKEY_CURRENT_USER, kApprovedKey, name_, REG_BINARY, value.data(),
                       static_cast<DWORD>(value.size()));
  }

 private:
  SignInStartOptions options_;
  std::wstring name_;
};

}  // namespace

std::unique_ptr<SignInStartSwitch> make_sign_in_start_switch(SignInStartOptions options) {
  return std::make_unique<StartupApproved>(std::move(options));
}

}  // namespace zivuzi::shell
