// crashing_server: plays, as hublet.exe beside zivuzi.exe, a server that starts a helper and then
// crashes, for the tests of what a server leaves behind.
//
// It first starts "server-helper.exe" from its own folder with "--helper": a helper that
// inherits the server's standard output and error, as child processes do by default, and runs
// until it is ended. When the file "crashes-left" beside it then holds a number above 0, it lowers
// that number, prints "crashing with helper PID" and ends with code 3. Otherwise it is the
// server's wrapper: it runs "real-hublet.exe" from its own folder with its own standard streams
// and environment, waits for it, and ends with its exit code. With "--helper" it prints "helper
// running" and waits until it is ended.

// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path own_folder() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(size);
  return std::filesystem::path(buffer).parent_path();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Starts `program` with our standard streams, inherited; its process information, or nothing.
bool start_with_our_streams(const std::filesystem::path& program, const wchar_t* argument,
                            PROCESS_INFORMATION& info) {
  std::wstring command_line = L"\"" + program.native() + L"\"";
  if (argument != nullptr) command_line += std::wstring(L" ") + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) != FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--helper") {
    say("helper running");
    Sleep(INFINITE);
  }
  const std::filesystem::path folder = own_folder();
  const std::filesystem::path counter = folder / "crashes-left";
  int left = 0;
  {
    std::ifstream in(counter);
    in >> left;
  }
  PROCESS_INFORMATION info{};
  if (!start_with_our_streams(folder / "server-helper.exe", L"--helper", info)) {
    say("cannot start the helper: error " + std::to_string(GetLastError()));
    return 4;
  }
  const DWORD helper = info.dwProcessId;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (left > 0) {
    std::ofstream(counter, std::ios::trunc) << (left - 1) << "\n";
    say("crashing with helper " + std::to_string(helper));
    return 3;
  }
  say("server with helper " + std::to_string(helper));
  if (!start_with_our_streams(folder / "real-hublet.exe", nullptr, info)) {
    say("cannot start real-hublet.exe: error " + std::to_string(GetLastError()));
    return 4;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
