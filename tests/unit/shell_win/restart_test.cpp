// A restart request ends the loop and starts the program anew with its arguments, after letting
// go of the single-instance names, so that the new process becomes the running instance instead
// of handing over to the ending one. This test program starts itself as that program: with
// ZIVUZI_RESTART_MARKER set, the first generation restarts at once and the second writes down
// what it found into the marker file. Whether the second generation finds the names free depends
// on whether the first has ended by then; so the first also notes, right before it starts the
// second and while it still runs, whether its lock and listener can still be found.

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/app_shell.hpp"
#include "shell/paths.hpp"
#include "shell/single_instance.hpp"
#include "shell/win/app_shell_win.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const bool kProbe = [] {
  const char* marker = std::getenv("ZIVUZI_RESTART_MARKER");
  if (marker == nullptr) return false;
  const std::filesystem::path path(win::widen(marker));
  const bool second_generation = std::filesystem::exists(path);
  auto shell = make_app_shell({command_line_args(0, nullptr)});
  if (!shell) ExitProcess(2);
  const auto args = command_line_args(0, nullptr);
  auto claim = claim_single_instance(**shell, std::getenv("ZIVUZI_RESTART_ID"), args, nullptr);
  if (!claim) ExitProcess(3);
  if (second_generation) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "second outcome=" << static_cast<int>(claim->outcome);
    for (const std::string& arg : args) out << "|" << arg;
    out << "\n";
    out.close();  // ExitProcess runs no destructors
    ExitProcess(0);
  }
  std::ofstream(path, std::ios::binary) << "first\n";
  // Registered after the claim, so it runs after the claim's own release.
  win::on_before_restart(**shell, [&] {
    const std::wstring base = win::widen(std::getenv("ZIVUZI_RESTART_ID"));
    win::UniqueHandle mutex(
        OpenMutexW(SYNCHRONIZE, FALSE, (base + win::widen(kLockSuffix)).c_str()));
    const HWND window = FindWindowW((base + win::widen(kListenerClassSuffix)).c_str(),
                                    (base + win::widen(kListenerTitleSuffix)).c_str());
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "before restart: lock " << (mutex ? "held" : "free") << ", listener "
        << (window != nullptr ? "found" : "gone") << "\n";
  });
  (*shell)->run([&](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) (*shell)->request_restart();
  });
  ExitProcess(4);  // run() only returns when starting anew failed
}();

TEST(Win32Restart, StartsTheProgramAnewAsTheRunningInstanceWithItsArguments) {
  const std::filesystem::path program = executable_path().value();
  const std::filesystem::path marker =
      temp_dir() / ("zivuzi-restart-" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::filesystem::remove(marker);
  const std::string identifier =
      "com.kestrova.zivuzi-test-restart-" + std::to_string(GetCurrentProcessId());

  SetEnvironmentVariableW(L"ZIVUZI_RESTART_MARKER", marker.c_str());
  SetEnvironmentVariableA("ZIVUZI_RESTART_ID", identifier.c_str());
  std::wstring command_line = L"\"" + program.native() + L"\" --probe x";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"ZIVUZI_RESTART_MARKER", nullptr);
  SetEnvironmentVariableA("ZIVUZI_RESTART_ID", nullptr);
  ASSERT_TRUE(started) << win::last_error_message();
  win::UniqueHandle first(info.hProcess);
  CloseHandle(info.hThread);

  ASSERT_EQ(WaitForSingleObject(first.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(first.get(), &code);
  EXPECT_EQ(code, 0u) << "4: not started anew";

  // The second generation runs on its own; its line appears within a bounded wait.
  const auto give_up = GetTickCount64() + 60000;
  while (read_text(marker).find("second") == std::string::npos && GetTickCount64() < give_up) {
    Sleep(50);
  }
  const std::string expected = "first\nbefore restart: lock free, listener gone\nsecond outcome=" +
                               std::to_string(static_cast<int>(InstanceClaim::Outcome::kFirst)) +
                               "|" + path_to_text(program) + "|--probe|x\n";
  EXPECT_EQ(read_text(marker), expected);
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace zivuzi::shell
