#include <windows.h>

#include <string>

#include "shell/console.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {

void print_to_console(std::string_view text) {
  // A window program has no console. When it was given an output (`zivuzi.exe --version > f`,
  // a pipe), that is where the answer goes, as bytes.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_CHAR) {
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
          written == 0) {
        return;
      }
      text.remove_prefix(written);
    }
    return;
  }
  // Otherwise the console of the program that started it, if it has one, as text.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    const std::wstring wide = win::widen(text);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    CloseHandle(console);
  }
  FreeConsole();
}

}  // namespace zivuzi::shell
