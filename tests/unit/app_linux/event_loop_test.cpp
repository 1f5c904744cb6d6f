// The GLib event loop: posting, waiting for the main thread, exit requests and the restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/app_shell.hpp"

extern char** environ;

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;

std::unique_ptr<AppShell> new_shell(std::vector<std::string> args = {}) {
  auto shell = make_app_shell({std::move(args)});
  EXPECT_TRUE(shell.has_value());
  return std::move(*shell);
}

std::string name_of(const RunEvent& event) {
  if (std::holds_alternative<ReadyEvent>(event)) return "ready";
  if (const auto* request = std::get_if<ExitRequestedEvent>(&event)) {
    return "exit requested " + std::to_string(request->code);
  }
  return "exit " + std::to_string(std::get<ExitEvent>(event).code);
}

TEST(EventLoop, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
  auto shell = new_shell();
  std::vector<std::string> seen;
  std::vector<bool> on_main;
  shell->post([&] { seen.push_back("posted before run"); });
  std::thread worker;
  const int code = shell->run([&](RunEvent& event) {
    seen.push_back(name_of(event));
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    worker = std::thread([&] {
      on_main.push_back(shell->on_main_thread());
      shell->post([&] {
        seen.push_back("posted");
        on_main.push_back(shell->on_main_thread());
      });
      // invoke() returns only after the task ran, and after what was posted before it.
      ASSERT_TRUE(shell->invoke([&] { seen.push_back("invoked"); }).has_value());
      seen.push_back("invoke returned");
      shell->request_exit(3);
    });
  });
  worker.join();
  EXPECT_EQ(code, 3);
  EXPECT_THAT(seen, ElementsAre("ready", "posted before run", "posted", "invoked",
                                "invoke returned", "exit requested 3", "exit 3"));
  EXPECT_THAT(on_main, ElementsAre(false, true));
}

TEST(EventLoop, InvokeOnTheMainThreadRunsInlineAndFailsOnceTheLoopHasEnded) {
  auto shell = new_shell();
  bool inline_ran = false;
  shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    ASSERT_TRUE(shell->invoke([&] { inline_ran = true; }).has_value());
    EXPECT_TRUE(inline_ran);
    shell->request_exit(0);
  });
  bool ran_after_end = false;
  auto late =
      std::async(std::launch::async, [&] { return shell->invoke([&] { ran_after_end = true; }); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(late.get().has_value());
  EXPECT_FALSE(ran_after_end);
}

TEST(EventLoop, RefusedExitRequestsKeepTheLoopRunning) {
  auto shell = new_shell();
  std::vector<std::string> seen;
  const int code = shell->run([&](RunEvent& event) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<ReadyEvent>(event)) {
      shell->request_exit(0);
      shell->request_exit(1);
      shell->request_exit(-1);
      shell->post([&] {
        seen.push_back("still running");
        shell->request_exit(5);
      });
    } else if (auto* request = std::get_if<ExitRequestedEvent>(&event)) {
      request->prevent_exit = request->code != 5;
    }
  });
  EXPECT_EQ(code, 5);
  EXPECT_THAT(seen,
              ElementsAre("ready", "exit requested 0", "exit requested 1", "exit requested -1",
                          "still running", "exit requested 5", "exit 5"));
}

// The restart cannot be refused: the loop ends, the exit event is delivered, and this program is
// executed anew with its arguments. Done in a child process, which the new program replaces.
TEST(EventLoop, TheRestartRequestCannotBeRefusedAndRunsTheProgramAgain) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zivuzi-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path report = dir / "rerun.json";
  const std::filesystem::path events = dir / "events.txt";
  // The new run is this test program running no test and writing a report: proof it ran.
  const std::vector<std::string> args = {"zivuzi-rerun", "--gtest_filter=NoSuchTest.None",
                                         "--gtest_output=json:" + report.string()};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto shell = new_shell(args);
    std::ofstream log(events);
    shell->run([&](RunEvent& event) {
      log << name_of(event) << "\n" << std::flush;
      if (std::holds_alternative<ReadyEvent>(event)) shell->request_restart();
      if (auto* request = std::get_if<ExitRequestedEvent>(&event)) request->prevent_exit = true;
    });
    ::_exit(99);  // reached only when the new run could not be started
  }
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 200 && !ended; ++waited) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) ::poll(nullptr, 0, 50);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::ifstream log(events);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("ready", "exit requested 2147483647", "exit 2147483647"));
  EXPECT_TRUE(std::filesystem::exists(report));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(dir);
}

// Waits at most ten seconds for `child` to end (then kills it) and returns its wait status.
int wait_bounded(pid_t child) {
  int status = 0;
  for (int waited = 0; waited < 200; ++waited) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::poll(nullptr, 0, 50);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return status;
}

constexpr const char* kEndSignalVariable = "ZIVUZI_TEST_END_SIGNAL";
constexpr const char* kEventsVariable = "ZIVUZI_TEST_EVENTS";

// The child's side of the next test, run in a fresh process of this program (GLib's signal
// handling does not survive a bare fork): runs a shell that sends itself the signal while the
// ready event is handled, and writes every event it sees.
TEST(EventLoopChild, SendsItselfAnEndSignalWhileStarting) {
  const char* signal_text = std::getenv(kEndSignalVariable);
  const char* events_path = std::getenv(kEventsVariable);
  if (signal_text == nullptr || events_path == nullptr) {
    GTEST_SKIP() << "run as a child by EventLoop.TerminationSignalsEndTheLoopThenTheProcess";
  }
  const int end_signal = std::atoi(signal_text);
  auto shell = new_shell();
  std::ofstream log(events_path);
  shell->run([&](RunEvent& event) {
    log << name_of(event) << "\n" << std::flush;
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    ::kill(::getpid(), end_signal);
    // The start-up work goes on; the signal waits for the loop.
    log << "still starting\n" << std::flush;
  });
  log << "run returned\n" << std::flush;
  ::_exit(99);
}

// SIGTERM, SIGINT and SIGHUP end the loop with the exit event (which terminates the server in the
// program), and the process then ends by that same signal.
TEST(EventLoop, TerminationSignalsEndTheLoopThenTheProcess) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zivuzi-signals-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const int end_signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(end_signal));
    const std::filesystem::path events = dir / ("events-" + std::to_string(end_signal));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(kEndSignalVariable) + "=" + std::to_string(end_signal));
    env.push_back(std::string(kEventsVariable) + "=" + events.string());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=EventLoopChild.SendsItselfAnEndSignalWhileStarting";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const int status = wait_bounded(child);

    std::ifstream log(events);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    EXPECT_THAT(lines,
                ElementsAre("ready", "still starting", "exit " + std::to_string(128 + end_signal)));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == end_signal) << "status " << status;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::shell
