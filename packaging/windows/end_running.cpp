// end-running: the setup's and the uninstaller's way to free an installation folder.
//
//   end-running.exe FOLDER
//
// Ends every process of the current user whose executable lies in FOLDER (or below it) and waits
// until each is gone: first the tray program, so that it cannot react to its server's end, then
// everything else (the server). Exit status 0 when nothing of the folder runs any more, 1 when a
// process could not be ended in time, 2 on wrong usage. Prints one line per process it ends.

// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <tlhelp32.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shell/win/win_util.hpp"

namespace {

using zivuzi::shell::win::narrow;
using zivuzi::shell::win::UniqueHandle;

constexpr DWORD kWaitPerProcessMs = 10'000;
constexpr int kRounds = 3;

// The long, absolute form of a path, so that "C:\PROGRA~1" and "c:\Program Files" compare equal.
std::wstring canonical(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  }
  if (n == 0) return path;
  full.resize(n);
  std::wstring long_form(MAX_PATH, L'\0');
  DWORD m = GetLongPathNameW(full.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
  if (m >= long_form.size()) {
    long_form.resize(m);
    m = GetLongPathNameW(full.c_str(), long_form.data(), m);
  }
  if (m == 0) return full;  // the file may be gone already; the full path still compares
  long_form.resize(m);
  return long_form;
}

bool starts_with_folder(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size()) return false;
  return CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

std::vector<BYTE> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

bool same_user(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  if (a.empty() || b.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != FALSE;
}

std::wstring image_path(HANDLE process) {
  std::wstring path(32'768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}

struct Found {
  DWORD pid = 0;
  std::wstring image;
  UniqueHandle handle;
};

// The current user's processes (other than this one) whose executable lies in `folder`, which
// ends with a backslash.
std::vector<Found> find_processes(const std::wstring& folder, const std::vector<BYTE>& me) {
  std::vector<Found> found;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId() || entry.th32ProcessID == 0) continue;
    UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    entry.th32ProcessID));
    // A process we may not open belongs to someone else (or is already gone): not ours to end.
    if (!process) continue;
    const std::wstring image = image_path(process.get());
    if (image.empty() || !starts_with_folder(canonical(image), folder)) continue;
    if (!same_user(token_user(process.get()), me)) continue;
    found.push_back({entry.th32ProcessID, image, std::move(process)});
  }
  return found;
}

bool is_tray_program(const std::wstring& image) {
  const auto slash = image.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
  return CompareStringOrdinal(name.c_str(), -1, L"zivuzi.exe", -1, TRUE) == CSTR_EQUAL;
}

// Ends the processes and waits for each; false when one outlives its wait.
bool end_all(std::vector<Found>& processes) {
  bool all_gone = true;
  for (auto& p : processes) {
    std::printf("Ending %s (process %lu)\n", narrow(p.image).c_str(),
                static_cast<unsigned long>(p.pid));
    // Exit status 1, as the program itself ends its server.
    TerminateProcess(p.handle.get(), 1);
  }
  for (auto& p : processes) {
    if (WaitForSingleObject(p.handle.get(), kWaitPerProcessMs) != WAIT_OBJECT_0) {
      std::printf("Process %lu (%s) did not end\n", static_cast<unsigned long>(p.pid),
                  narrow(p.image).c_str());
      all_gone = false;
    }
  }
  return all_gone;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || argv[1][0] == L'\0') {
    std::fprintf(stderr, "usage: end-running.exe FOLDER\n");
    return 2;
  }
  std::wstring folder = canonical(argv[1]);
  if (folder.back() != L'\\') folder.push_back(L'\\');
  const std::vector<BYTE> me = token_user(GetCurrentProcess());
  if (me.empty()) {
    std::printf("Cannot read this process's user: %s\n",
                zivuzi::shell::win::last_error_message().c_str());
    return 1;
  }

  // A process may start another one while we end it (the tray program starts its server), so
  // look again until a round finds nothing.
  for (int round = 0; round < kRounds; ++round) {
    auto found = find_processes(folder, me);
    if (found.empty()) return 0;
    std::vector<Found> programs;
    std::vector<Found> others;
    for (auto& p : found) (is_tray_program(p.image) ? programs : others).push_back(std::move(p));
    const bool programs_gone = end_all(programs);
    const bool others_gone = end_all(others);
    if (!programs_gone || !others_gone) return 1;
  }
  return find_processes(folder, me).empty() ? 0 : 1;
}
