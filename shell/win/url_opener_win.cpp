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

}  // namespace zivuzi::shell
