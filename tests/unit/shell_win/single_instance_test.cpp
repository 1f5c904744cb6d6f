// Single instance between two real processes: this test program starts itself as the second
// launch. With ZIVUZI_INSTANCE_PROBE set to an identifier it claims that identifier before the
// tests would run and exits with 10 plus the outcome.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/app_shell.hpp"
#include "shell/paths.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

constexpr int kProbeExitBase = 10;

const bool kProbe = [] {
  const char* identifier = std::getenv("ZIVUZI_INSTANCE_PROBE");
  if (identifier == nullptr) return false;
  auto shell = make_app_shell({});
  if (!shell) ExitProcess(2);
  const auto args = command_line_args(0, nullptr);
  auto claim = claim_single_instance(**shell, identifier, args, [](SecondLaunch) {});
  if (!claim) ExitProcess(3);
  ExitProcess(kProbeExitBase + static_cast<UINT>(claim->outcome));
}();

std::string unique_identifier(const char* what) {
  return std::string("com.kestrova.zivuzi-test-") + what + "-" +
         std::to_string(GetCurrentProcessId());
}

TEST(SingleInstanceWin, SecondProcessHandsItsDirectoryAndArgumentsToTheFirstAndEnds) {
  const std::string identifier = unique_identifier("handover");
  auto shell = make_app_shell({});
  ASSERT_TRUE(shell) << shell.error().message;
  std::optional<SecondLaunch> received;
  auto claim = claim_single_instance(**shell, identifier, std::vector<std::string>{"first"},
                                     [&](SecondLaunch launch) {
                                       EXPECT_TRUE((*shell)->on_main_thread());
                                       received = std::move(launch);
                                       (*shell)->request_exit(0);
                                     });
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_EQ(claim->outcome, InstanceClaim::Outcome::kFirst);
  ASSERT_NE(claim->guard, nullptr);

  // The second launch runs in the temporary folder with two arguments, one with a space.
  const std::filesystem::path program = executable_path().value();
  const std::filesystem::path cwd = std::filesystem::canonical(temp_dir());
  std::wstring command_line = L"\"" + program.native() + L"\" --probe \"two words\"";
  SetEnvironmentVariableA("ZIVUZI_INSTANCE_PROBE", identifier.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, cwd.c_str(), &startup, &info);
  SetEnvironmentVariableA("ZIVUZI_INSTANCE_PROBE", nullptr);
  ASSERT_TRUE(started) << win::last_error_message();
  win::UniqueHandle second(info.hProcess);
  CloseHandle(info.hThread);

  // A fault must not hang the test: the loop is ended after a minute at the latest.
  std::thread watchdog([&] {
    if (WaitForSingleObject(second.get(), 60000) != WAIT_OBJECT_0) (*shell)->request_exit(99);
  });
  const int code = (*shell)->run([](RunEvent&) {});
  const DWORD waited = WaitForSingleObject(second.get(), 60000);
  watchdog.join();

  EXPECT_EQ(code, 0);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  DWORD second_code = 0;
  GetExitCodeProcess(second.get(), &second_code);
  EXPECT_EQ(second_code, kProbeExitBase + static_cast<DWORD>(InstanceClaim::Outcome::kHandedOver));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::filesystem::path(win::widen(received->cwd)), cwd);
  ASSERT_EQ(received->args.size(), 3u);
  EXPECT_EQ(std::filesystem::path(win::widen(received->args[0])), program);
  EXPECT_EQ(received->args[1], "--probe");
  EXPECT_EQ(received->args[2], "two words");
}

TEST(SingleInstanceWin, LockHeldButNobodyListeningStartsUnlisted) {
  const std::string identifier = unique_identifier("unlisted");
  // Another instance that is still assembling: it holds the mutex but has no window yet.
  win::UniqueHandle held(CreateMutexW(nullptr, TRUE, win::widen(identifier + "-sim").c_str()));
  ASSERT_TRUE(held);
  auto shell = make_app_shell({});
  ASSERT_TRUE(shell) << shell.error().message;
  auto claim = claim_single_instance(**shell, identifier, std::vector<std::string>{}, nullptr);
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->outcome, InstanceClaim::Outcome::kUnlisted);
  EXPECT_EQ(claim->guard, nullptr);
}

TEST(SingleInstanceWin, ListenerWindowHasTheNamesAndStylesOthersLookFor) {
  const std::string identifier = unique_identifier("window");
  auto shell = make_app_shell({});
  ASSERT_TRUE(shell) << shell.error().message;
  auto claim = claim_single_instance(**shell, identifier, std::vector<std::string>{}, nullptr);
  ASSERT_TRUE(claim) << claim.error().message;
  HWND window =
      FindWindowW(win::widen(identifier + "-sic").c_str(), win::widen(identifier + "-siw").c_str());
  ASSERT_NE(window, nullptr);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto extended = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
  for (DWORD flag : std::initializer_list<DWORD>{WS_EX_NOACTIVATE, WS_EX_LAYERED, WS_EX_TOOLWINDOW,
                                                 WS_EX_TRANSPARENT}) {
    EXPECT_EQ(extended & flag, flag) << std::hex << flag;
  }
  RECT bounds{};
  GetWindowRect(window, &bounds);
  EXPECT_EQ(bounds.right - bounds.left, 0);
  EXPECT_EQ(bounds.bottom - bounds.top, 0);
  // Any WM_COPYDATA is answered with 1, also one that is not a second launch.
  char text[] = "x";
  COPYDATASTRUCT data{7, sizeof(text), text};
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
  // Once the guard is gone, the names are free again.
  claim->guard.reset();
  EXPECT_EQ(FindWindowW(win::widen(identifier + "-sic").c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace zivuzi::shell
