// The Win32 event loop: ready first, posted and invoked work on the main thread, refused and
// accepted exit requests, the tray's menu items, the clicks on its balloons.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/app_shell.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/notifier.hpp"
#include "shell/win/app_shell_win.hpp"

namespace zivuzi::shell {
namespace {

std::unique_ptr<AppShell> new_shell() {
  auto shell = make_app_shell({});
  EXPECT_TRUE(shell) << shell.error().message;
  return shell ? std::move(*shell) : nullptr;
}

// Ends a loop that a fault keeps running, so the test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(AppShell& shell)
      : thread_([this, &shell] {
          for (int i = 0; i < 600 && !stop_; ++i) Sleep(100);
          if (!stop_) shell.request_exit(99);
        }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Win32AppShell, RunsEventsAndWorkInOrderAndHonoursOnlyUnpreventedExits) {
  auto shell = new_shell();
  ASSERT_TRUE(shell);
  Watchdog watchdog(*shell);
  std::vector<std::string> seen;
  shell->post([&] { seen.push_back("posted before run"); });
  const int code = shell->run([&](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      seen.push_back("ready");
      EXPECT_TRUE(shell->on_main_thread());
      shell->request_exit(3);
    } else if (auto* request = std::get_if<ExitRequestedEvent>(&event)) {
      seen.push_back("exit requested " + std::to_string(request->code));
      if (request->code == 3) {
        request->prevent_exit = true;
        shell->post([&] {
          seen.push_back("still running");
          shell->request_exit(4);
        });
      }
    } else if (auto* exit = std::get_if<ExitEvent>(&event)) {
      seen.push_back("exit " + std::to_string(exit->code));
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "posted before run", "exit requested 3",
                                            "still running", "exit requested 4", "exit 4"}));
}

TEST(Win32AppShell, InvokeRunsOnTheMainThreadAndWaitsThenFailsOnceTheLoopHasEnded) {
  auto shell = new_shell();
  ASSERT_TRUE(shell);
  Watchdog watchdog(*shell);
  const DWORD main_thread = GetCurrentThreadId();
  DWORD ran_on = 0;
  bool invoked = false;
  std::thread worker;
  shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    worker = std::thread([&] {
      EXPECT_FALSE(shell->on_main_thread());
      invoked = shell->invoke([&] { ran_on = GetCurrentThreadId(); }).has_value();
      // invoke() returned, so the task has run: its effect is visible here.
      EXPECT_EQ(ran_on, main_thread);
      shell->request_exit(0);
    });
  });
  worker.join();
  EXPECT_TRUE(invoked);
  EXPECT_FALSE(shell->invoke([] {}));
}

TEST(Win32AppShell, TrayGivesItemHandlesWhoseTextChangesFromAnyThread) {
  auto shell = new_shell();
  ASSERT_TRUE(shell);
  Watchdog watchdog(*shell);
  std::vector<std::shared_ptr<MenuItem>> items;
  Result<void> from_worker = fail("not run");
  Result<void> state_from_worker = fail("not run");
  std::thread worker;
  shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    EXPECT_FALSE(shell->set_tray_state(TrayState::kAttention)) << "no tray yet";
    TraySpec spec;
    TrayImages& images = spec.images[TrayState::kRunning];
    images.on_dark.width = images.on_dark.height = 2;
    images.on_dark.pixels.assign(16, 0xFF);
    images.on_light = images.on_any = images.on_dark;
    spec.menu = {
        {"title", "Title", false, false}, {"", "", false, true}, {"quit", "Quit", true, false}};
    spec.tooltip = "Tooltip";
    auto created = shell->create_tray(std::move(spec));
    ASSERT_TRUE(created) << created.error().message;
    items = *created;
    EXPECT_FALSE(shell->create_tray({})) << "one tray per shell";
    worker = std::thread([&] {
      from_worker = items[0]->set_text("Changed");
      state_from_worker = shell->set_tray_state(TrayState::kAttention);
      shell->request_exit(0);
    });
  });
  worker.join();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(items[0], nullptr);
  EXPECT_EQ(items[1], nullptr);
  EXPECT_NE(items[2], nullptr);
  EXPECT_TRUE(from_worker) << from_worker.error().message;
  EXPECT_TRUE(state_from_worker) << state_from_worker.error().message;
  EXPECT_FALSE(items[0]->set_text("after the end"));
  EXPECT_FALSE(shell->set_tray_state(TrayState::kRunning)) << "after the end";
  shell->cleanup_before_exit();
  shell->cleanup_before_exit();
}

// The shell's hidden window on this thread.
HWND shell_window() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != win::kShellWindowClass) return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The system's part is played by sending the tray icon's notices to the shell's window, in the
// order the system would: it does not say which balloon a click is for, and a click on the
// balloon on screen may arrive after the program has handed the next one over.
TEST(Win32AppShell, ABalloonClickRunsTheActionOfTheBalloonOnScreenAndNoOther) {
  auto shell = new_shell();
  ASSERT_TRUE(shell);
  Watchdog watchdog(*shell);
  std::string ran;
  std::shared_ptr<Notifier> notifier;
  HWND window = nullptr;
  auto notice = [&](LPARAM what) { SendMessageW(window, win::kTrayCallbackMessage, 1, what); };
  auto balloon = [&](char name) {
    notifier->show({"Title", "Text", [&ran, name] { ran += name; }, "", ""});
  };
  // Each step runs once the balloon handed over in the step before is with the system, and
  // once the action of a click in it has run.
  const std::vector<std::function<void()>> steps = {
      [&] {
        notice(NIN_BALLOONSHOW);
        notice(NIN_BALLOONUSERCLICK);  // A on screen: A's action
        notice(NIN_BALLOONUSERCLICK);  // gone with the first click: nothing
        balloon('B');
      },
      [&] {
        ran += '|';
        notice(NIN_BALLOONSHOW);
        notice(NIN_BALLOONTIMEOUT);
        notice(NIN_BALLOONUSERCLICK);  // after B timed out: nothing
        balloon('C');
      },
      [&] {
        ran += '|';
        notice(NIN_BALLOONSHOW);
        balloon('D');
      },
      [&] {
        ran += '|';
        notice(NIN_BALLOONUSERCLICK);  // a click on C that arrives after D was handed over
        notice(NIN_BALLOONHIDE);       // C makes room for D
        notice(NIN_BALLOONSHOW);
        notice(NIN_BALLOONUSERCLICK);  // D on screen: D's action
      },
  };
  std::function<void(std::size_t)> play = [&](std::size_t i) {
    shell->post([&, i] {
      if (i == steps.size()) return shell->request_exit(0);
      steps[i]();
      play(i + 1);
    });
  };
  shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    TraySpec spec;
    TrayImages& images = spec.images[TrayState::kRunning];
    images.on_dark.width = images.on_dark.height = 2;
    images.on_dark.pixels.assign(16, 0xFF);
    images.on_light = images.on_any = images.on_dark;
    spec.menu = {{"quit", "Quit", true, false}};
    auto created = shell->create_tray(spec);
    ASSERT_TRUE(created) << created.error().message;
    auto made = make_notifier(*shell, spec.images[TrayState::kRunning].on_any);
    ASSERT_TRUE(made) << made.error().message;
    notifier = *made;
    window = shell_window();
    ASSERT_NE(window, nullptr);
    balloon('A');
    play(0);
  });
  EXPECT_EQ(ran, "A|||D");
}

}  // namespace
}  // namespace zivuzi::shell
