// win_probe: what the Windows installation tests need to see or do inside a Wine prefix.
//
//   win_probe args NAME   for each running process whose executable is named NAME: a line
//                         "process PID", then its command-line arguments after the program, one
//                         per line, each as "arg <text>" (split as the C runtime splits them)
//   win_probe hold FILE   opens FILE with no sharing at all, prints "held", and keeps it open
//                         until it is killed: a program outside our control that locks a file
//   win_probe run FILE [STATUS]
//                         starts the command line written in FILE (UTF-8) exactly as it stands,
//                         waits for it and exits with its exit status; with STATUS, also writes
//                         the status there (for a run on a Wine desktop, whose output is lost)
//   win_probe version EXE prints the file version, then the product version text, of EXE's
//                         version block as Windows reads it
//   win_probe watch NAME FILE
//                         waits until a process named NAME runs, then writes its whole command
//                         line (UTF-8) to FILE and exits; it looks every 20 ms, so that a
//                         process that lives for a second is still seen
//   win_probe kill NAME   ends every running process whose executable is named NAME with
//                         TerminateProcess (exit code 1), as "End task" does, and prints
//                         "killed PID" for each
//   win_probe trust PEM   adds the PEM certificate to the prefix's trusted roots, as an
//                         administrator would add a company's root
//   win_probe tips        prints the tooltip of each icon in the notification area of each
//                         taskbar, on any desktop, one "tip <text>" line (UTF-8) each: the szTip
//                         the icon's program last gave with NIF_TIP, as the taskbar holds it
//   win_probe balloons    the same for the balloons of the notification area that are on screen
//                         now, one "balloon <text>" line each
//   win_probe setting-changed DESKTOP TEXT
//                         tells every top-level window on the Wine desktop DESKTOP that a system
//                         setting changed (WM_SETTINGCHANGE with TEXT, as Windows does when the
//                         user switches between the light and the dark theme), and waits until
//                         each has handled it
//   win_probe storm DESKTOP SECONDS
//                         for SECONDS, sends the program's window on the Wine desktop DESKTOP
//                         theme changes (the taskbar's theme switched between light and dark in
//                         the registry, then WM_SETTINGCHANGE "ImmersiveColorSet") and
//                         TaskbarCreated, each kind from a thread of its own in a tight loop,
//                         each waited for at most 20 s; then prints "storm SENT sent, LATE
//                         unanswered" and fails when any was not answered in time (the program
//                         hangs) or no window of the program was found

// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <commctrl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/win/win_util.hpp"

namespace {

using zivuzi::shell::win::narrow;
using zivuzi::shell::win::UniqueHandle;

// The command line of another process, read from its process parameters.
std::wstring command_line_of(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) !=
      0) {
    return {};
  }
  PEB peb{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr)) return {};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof(params), nullptr)) {
    return {};
  }
  std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, params.CommandLine.Buffer, text.data(), params.CommandLine.Length,
                         nullptr)) {
    return {};
  }
  return text;
}

int print_arguments(const wchar_t* name) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
    UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
    if (!process) continue;
    const std::wstring line = command_line_of(process.get());
    std::printf("process %lu\n", static_cast<unsigned long>(entry.th32ProcessID));
    int count = 0;
    wchar_t** args = line.empty() ? nullptr : CommandLineToArgvW(line.c_str(), &count);
    for (int i = 1; i < count; ++i) std::printf("arg %s\n", narrow(args[i]).c_str());
    if (args != nullptr) LocalFree(args);
  }
  return 0;
}

int watch(const wchar_t* name, const wchar_t* out_file) {
  for (;;) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot ? Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
      UniqueHandle process(
          OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
      if (!process) continue;
      const std::wstring line = command_line_of(process.get());
      if (line.empty()) continue;
      std::ofstream(out_file, std::ios::binary) << narrow(line);
      return 0;
    }
    Sleep(20);
  }
}

int hold(const wchar_t* path) {
  UniqueHandle file(
      CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    std::printf("cannot open: %s\n", zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

std::string read_text(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run(const wchar_t* command_file, const wchar_t* status_file) {
  std::string text = read_text(command_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::wstring command = zivuzi::shell::win::widen(text);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    std::printf("cannot start: %s\n", zivuzi::shell::win::last_error_message().c_str());
    return 127;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (status_file != nullptr) {
    std::ofstream(status_file) << code << "\n";
  }
  return static_cast<int>(code);
}

int print_version(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> block(size);
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
    std::printf("no version block: %s\n", zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return 1;
  std::printf("%lu.%lu.%lu.%lu\n", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
              static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
              static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
  // The first translation's string table.
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation)) {
    return 1;
  }
  wchar_t key[64];
  swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
           translation->code_page);
  wchar_t* text = nullptr;
  if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &length)) return 1;
  std::printf("%s\n", narrow(text).c_str());
  return 0;
}

int trust(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!in || !CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                   CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::printf("not a PEM certificate\n");
    return 1;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  if (!CertAddEncodedCertificateToSystemStoreA("Root", reinterpret_cast<const BYTE*>(der.data()),
                                               size)) {
    std::printf("adding the root failed: %s\n", zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  return 0;
}

int setting_changed(const wchar_t* desktop_name, const wchar_t* text) {
  // A broadcast reaches the windows of the caller's desktop only.
  HDESK desktop = OpenDesktopW(desktop_name, 0, FALSE, GENERIC_ALL);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) {
    std::printf("no desktop %s: %s\n", narrow(desktop_name).c_str(),
                zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(text),
                           SMTO_ABORTIFHUNG, 10000, &result)) {
    std::printf("the broadcast failed: %s\n", zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  return 0;
}

int kill_all(const wchar_t* name) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 1;
  int status = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (!process || !TerminateProcess(process.get(), 1)) {
      status = 1;
      continue;
    }
    std::printf("killed %lu\n", static_cast<unsigned long>(entry.th32ProcessID));
  }
  return status;
}

// The windows of class `class_name` at the top of `desktop`, with the id of the process each
// belongs to.
std::vector<std::pair<HWND, DWORD>> top_windows_of_class(HDESK desktop, const wchar_t* class_name) {
  struct Search {
    const wchar_t* class_name;
    std::vector<std::pair<HWND, DWORD>> found;
  } search{class_name, {}};
  EnumDesktopWindows(
      desktop,
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wcscmp(name, s->class_name) != 0) return TRUE;
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        s->found.emplace_back(window, pid);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Prints the text of each tool of `tooltip`, a tooltip control of the process `process`. The
// control writes a tool's text only into memory of its own process, so the text is lent there.
void print_tool_texts(HWND tooltip, HANDLE process, const char* kind) {
  constexpr std::size_t kTextChars = 1024;
  const SIZE_T size = sizeof(TTTOOLINFOW) + kTextChars * sizeof(wchar_t);
  void* remote = VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  if (remote == nullptr) return;
  auto* remote_text = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(TTTOOLINFOW));
  const LRESULT count = SendMessageW(tooltip, TTM_GETTOOLCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    TTTOOLINFOW info{};
    info.cbSize = sizeof(info);
    info.lpszText = remote_text;
    const std::vector<wchar_t> empty(kTextChars, L'\0');
    if (!WriteProcessMemory(process, remote, &info, sizeof(info), nullptr) ||
        !WriteProcessMemory(process, remote_text, empty.data(), kTextChars * sizeof(wchar_t),
                            nullptr)) {
      continue;
    }
    if (!SendMessageW(tooltip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                      reinterpret_cast<LPARAM>(remote))) {
      continue;
    }
    std::vector<wchar_t> text(kTextChars, L'\0');
    if (!ReadProcessMemory(process, remote_text, text.data(), (kTextChars - 1) * sizeof(wchar_t),
                           nullptr)) {
      continue;
    }
    std::printf("%s %s\n", kind, narrow(text.data()).c_str());
  }
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
}

// The taskbar keeps a tooltip control for the notification area's icons, owned by the taskbar's
// process, each icon's tip the text of one of its tools. A taskbar runs on the desktop it serves
// (a Wine desktop of its own, say), which need not be this program's, so every desktop of the
// window station is searched. Balloons are tooltip controls too; they are not tips.
int print_tips(bool balloons) {
  struct Desktops {
    std::vector<std::wstring> names;
  } desktops;
  EnumDesktopsW(
      GetProcessWindowStation(),
      [](LPWSTR name, LPARAM data) -> BOOL {
        reinterpret_cast<Desktops*>(data)->names.emplace_back(name);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&desktops));
  bool found_taskbar = false;
  for (const std::wstring& name : desktops.names) {
    HDESK desktop = OpenDesktopW(name.c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (desktop == nullptr) continue;
    const auto taskbars = top_windows_of_class(desktop, L"Shell_TrayWnd");
    const auto tooltips = top_windows_of_class(desktop, TOOLTIPS_CLASSW);
    CloseDesktop(desktop);
    for (const auto& [taskbar, taskbar_pid] : taskbars) {
      found_taskbar = true;
      UniqueHandle process(OpenProcess(
          PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
          FALSE, taskbar_pid));
      if (!process) continue;
      for (const auto& [tooltip, pid] : tooltips) {
        if (pid != taskbar_pid) continue;
        const bool balloon = (GetWindowLongW(tooltip, GWL_STYLE) & TTS_BALLOON) != 0;
        if (balloon != balloons || (balloon && !IsWindowVisible(tooltip))) continue;
        print_tool_texts(tooltip, process.get(), balloon ? "balloon" : "tip");
      }
    }
  }
  return found_taskbar ? 0 : 1;
}

// Theme changes and taskbar restarts, as fast as the program's window takes them.
int storm(const wchar_t* desktop_name, const wchar_t* seconds_text) {
  HDESK desktop = OpenDesktopW(desktop_name, 0, FALSE, GENERIC_ALL);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) {
    std::printf("no desktop %s: %s\n", narrow(desktop_name).c_str(),
                zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }
  const auto windows = top_windows_of_class(desktop, L"zivuzi-shell");
  if (windows.empty()) {
    std::printf("no window of the program\n");
    return 1;
  }
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  constexpr wchar_t kPersonalize[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  const ULONGLONG end = GetTickCount64() + 1000ull * std::wcstoul(seconds_text, nullptr, 10);
  std::atomic<unsigned long> sent{0};
  std::atomic<unsigned long> late{0};
  const ULONGLONG start = GetTickCount64();
  auto send = [&](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    ++sent;
    const ULONGLONG before = GetTickCount64();
    if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 20000, &result)) {
      const DWORD error = GetLastError();
      ++late;
      std::printf("unanswered: %s sent at %llu ms, failed after %llu ms: %s\n",
                  message == WM_SETTINGCHANGE ? "theme change" : "TaskbarCreated", before - start,
                  GetTickCount64() - before, zivuzi::shell::win::system_message(error).c_str());
      std::fflush(stdout);
    }
  };
  // Two senders at once: one message arrives while the window still handles the other, and
  // the changes of the icon it makes for one are under way when the other comes.
  std::thread themes([&] {
    DWORD light = 0;
    while (GetTickCount64() < end) {
      light = 1 - light;
      RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"SystemUsesLightTheme", REG_DWORD, &light,
                      sizeof(light));
      for (const auto& [window, pid] : windows) {
        send(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
      }
    }
  });
  while (GetTickCount64() < end) {
    for (const auto& [window, pid] : windows) send(window, taskbar_created, 0, 0);
  }
  themes.join();
  std::printf("storm %lu sent, %lu unanswered\n", sent.load(), late.load());
  return late == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"tips") return print_tips(false);
  if (argc == 2 && std::wstring(argv[1]) == L"balloons") return print_tips(true);
  if (argc == 3 && std::wstring(argv[1]) == L"args") return print_arguments(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"hold") return hold(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"trust") return trust(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"kill") return kill_all(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"version") return print_version(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"watch") return watch(argv[2], argv[3]);
  if (argc == 4 && std::wstring(argv[1]) == L"setting-changed") {
    return setting_changed(argv[2], argv[3]);
  }
  if (argc == 4 && std::wstring(argv[1]) == L"storm") return storm(argv[2], argv[3]);
  if ((argc == 3 || argc == 4) && std::wstring(argv[1]) == L"run") {
    return run(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  std::fprintf(
      stderr,
      "usage: win_probe args NAME | hold FILE | kill NAME | run FILE [STATUS] | version EXE | "
      "watch NAME FILE | trust PEM | tips | setting-changed DESKTOP TEXT | "
      "storm DESKTOP SECONDS\n");
  return 2;
}
