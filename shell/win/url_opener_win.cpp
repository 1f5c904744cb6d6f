// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include <cstdint>

#include "shell/url_opener.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {

Result<void> open_url(const std::string& url) {
  const std::wstring wide = win::widen(url);
  const auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; SE_ERR_* codes match the system error codes for the common ones.
  if (result <= 32) return fail(win::system_message(static_cast<DWORD>(result)));
  return {};
}

Result<void> open_file(const std::filesystem::path& file) {
  const std::wstring wide = file.wstring();
  auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // A type with no handler at all still opens: plain text is what the program writes.
  if (result == SE_ERR_NOASSOC) {
    const std::wstring quoted = L"\"" + wide + L"\"";
    result = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL));
  }
  if (result <= 32) return fail(win::system_message(static_cast<DWORD>(result)));
  return {};
}

}  // namespace zivuzi::shell
