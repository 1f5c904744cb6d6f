// The Win32 event loop: ready first, posted and invoked work on the main thread, refused and
// accepted exit requests, the tray's menu items.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/app_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  std::thread worker;
  shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    TraySpec spec;
    spec.image.width = spec.image.height = 2;
    spec.image.pixels.assign(16, 0xFF);
    spec.menu = {
        {"title", "Title", false, false}, {"", "", false, true}, {"quit", "Quit", true, false}};
    spec.tooltip = "Tooltip";
    auto created = shell->create_tray(std::move(spec));
    ASSERT_TRUE(created) << created.error().message;
    items = *created;
    EXPECT_FALSE(shell->create_tray({})) << "one tray per shell";
    worker = std::thread([&] {
      from_worker = items[0]->set_text("Changed");
      shell->request_exit(0);
    });
  });
  worker.join();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(items[0], nullptr);
  EXPECT_EQ(items[1], nullptr);
  EXPECT_NE(items[2], nullptr);
  EXPECT_TRUE(from_worker) << from_worker.error().message;
  EXPECT_FALSE(items[0]->set_text("after the end"));
  shell->cleanup_before_exit();
  shell->cleanup_before_exit();
}

}  // namespace
}  // namespace zivuzi::shell
