// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <shlobj.h>

#include "shell/paths.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(win::last_error_message());
    // A full buffer means the path may have been cut: try again with a larger one.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail(win::system_message(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> user_data_root() {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> root;
  if (SUCCEEDED(result) && folder != nullptr) root = std::filesystem::path(folder);
  CoTaskMemFree(folder);
  return root;
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, length));
}

std::string path_to_text(const std::filesystem::path& path) { return win::narrow(path.native()); }

}  // namespace zivuzi::shell
