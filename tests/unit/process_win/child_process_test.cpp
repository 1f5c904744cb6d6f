// Real child processes under Windows: this test program starts itself as the child. With
// ZIVUZI_PROBE_MODE set it acts as the probe before the tests would run:
//   report  prints what the child sees: console window, standard streams, a leaked handle,
//           argument count and environment
//   lines   prints "one\r\n", "two\n" and "last" (no line end) to stdout, "err\n" to stderr
//   exit    exits with the code in ZIVUZI_PROBE_EXIT
//   hang    prints "ready" and waits until it is ended
//   grandchild  starts this program again as "hang", prints "grandchild=<its process ID>" and
//           waits until it is ended
//   helper  starts this program again as "hang" with our standard output and error (a helper
//           that holds our pipes, as child processes do by default), prints
//           "helper=<its process ID>", then ends with code 3 once the event named in
//           ZIVUZI_PROBE_GO is set (at once without one); with ZIVUZI_PROBE_HANG=1 it waits
//           until it is ended instead

// clang-format off
#include <windows.h>
// clang-format on
#include "shell/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "shell/paths.hpp"
#include "shell/process_identity.hpp"
#include "shell/win/win_util.hpp"
#include "zivuzi/output_log.hpp"

namespace zivuzi::shell {
namespace {

void out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string stdin_state() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (GetFileType(input) != FILE_TYPE_PIPE) return "other";
  DWORD available = 0;
  if (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
    return available == 0 ? "pipe open" : "pipe data";
  }
  return GetLastError() == ERROR_BROKEN_PIPE ? "pipe ended" : "pipe error";
}

const char* stream_kind(DWORD which) {
  return GetFileType(GetStdHandle(which)) == FILE_TYPE_PIPE ? "pipe" : "other";
}

void report() {
  std::string text;
  text += std::string("console=") + (GetConsoleWindow() == nullptr ? "none" : "window") + "\n";
  text += "stdin=" + stdin_state() + "\n";
  text += std::string("stdout=") + stream_kind(STD_OUTPUT_HANDLE) + "\n";
  text += std::string("stderr=") + stream_kind(STD_ERROR_HANDLE) + "\n";
  // The parent's inheritable, signalled event: reachable here only if it leaked into us.
  const auto value = std::strtoull(std::getenv("ZIVUZI_PROBE_HANDLE"), nullptr, 10);
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  DWORD flags = 0;
  const bool leaked =
      GetHandleInformation(handle, &flags) && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  text += std::string("leaked=") + (leaked ? "yes" : "no") + "\n";
  int argc = 0;
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &argc));
  text += "args=" + std::to_string(argc) + "\n";
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    text += "env:" + win::narrow(entry) + "\n";
  }
  FreeEnvironmentStringsW(block);
  out(stdout, text);
}

// Runs before the tests when this program was started as the probe.
const bool kProbe = [] {
  const char* mode = std::getenv("ZIVUZI_PROBE_MODE");
  if (mode == nullptr) return false;
  const std::string_view m(mode);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (m == "report") {
    report();
  } else if (m == "lines") {
    out(stdout, "one\r\ntwo\n");
    out(stderr, "err\n");
    out(stdout, "last");
  } else if (m == "hang") {
    out(stdout, "ready\n");
    Sleep(INFINITE);
  } else if (m == "grandchild") {
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "hang");
    const std::wstring program = executable_path().value().native();
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;  // none of our pipes
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
      ExitProcess(3);
    }
    out(stdout, "grandchild=" + std::to_string(info.dwProcessId) + "\n");
    Sleep(INFINITE);
  } else if (m == "helper") {
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "hang");
    const std::wstring program = executable_path().value().native();
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
      ExitProcess(4);
    }
    out(stdout, "helper=" + std::to_string(info.dwProcessId) + "\n");
    if (const char* hang = std::getenv("ZIVUZI_PROBE_HANG");
        hang && std::string_view(hang) == "1") {
      Sleep(INFINITE);
    }
    if (const char* go = std::getenv("ZIVUZI_PROBE_GO")) {
      win::UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, go));
      if (event) WaitForSingleObject(event.get(), INFINITE);
    }
    ExitProcess(3);
  } else if (m == "exit") {
    ExitProcess(static_cast<UINT>(std::atoi(std::getenv("ZIVUZI_PROBE_EXIT"))));
  }
  ExitProcess(0);
}();

std::filesystem::path self() { return executable_path().value(); }

// Every event up to the queue's end.
std::vector<ServerEvent> drain(EventQueue& events) {
  std::vector<ServerEvent> all;
  while (auto event = events.pop()) all.push_back(std::move(*event));
  return all;
}

std::string joined(const std::vector<ServerEvent>& events, bool from_stderr) {
  std::string text;
  for (const auto& event : events) {
    if (!from_stderr && std::holds_alternative<StdoutLine>(event)) {
      text += std::get<StdoutLine>(event).bytes;
    }
    if (from_stderr && std::holds_alternative<StderrLine>(event)) {
      text += std::get<StderrLine>(event).bytes;
    }
  }
  return text;
}

TEST(ChildProcessWin, ChildGetsPipesNoWindowNoArgumentsOnlyItsHandlesAndOurEnvironment) {
  // An inheritable handle of ours that must not reach the child.
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  SetHandleInformation(event.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetEnvironmentVariableA("ZIVUZI_PROBE_HANDLE",
                          std::to_string(reinterpret_cast<std::uintptr_t>(event.get())).c_str());
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "report");
  SetEnvironmentVariableA("port", "1");
  SetEnvironmentVariableA("ZIVUZI_PASSED", "through");
  auto spawned = spawn_child({self(),
                              {{"MODE", "web"},
                               {"PORT", "9876"},
                               {"CONFIG_PATH", "C:\\data\\config.json"},
                               {"ZIVUZI_SHELL", "true"}}});
  for (const char* name : {"ZIVUZI_PROBE_HANDLE", "ZIVUZI_PROBE_MODE", "port", "ZIVUZI_PASSED"}) {
    SetEnvironmentVariableA(name, nullptr);
  }
  ASSERT_TRUE(spawned) << spawned.error().message;
  const auto events = drain(*spawned->events);
  const std::string text = joined(events, false);

  for (const char* line :
       {"console=none\n", "stdin=pipe open\n", "stdout=pipe\n", "stderr=pipe\n", "leaked=no\n",
        "args=1\n", "env:MODE=web\n", "env:PORT=9876\n", "env:CONFIG_PATH=C:\\data\\config.json\n",
        "env:ZIVUZI_PASSED=through\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  // Our "port=1" was replaced, not kept beside the new value.
  std::vector<std::string> ports;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find('=', 4));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "env:port") ports.push_back(line);
  }
  EXPECT_EQ(ports, std::vector<std::string>{"env:PORT=9876"});
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<Terminated>(events.back()));
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 0);
}

TEST(ChildProcessWin, LinesOfBothStreamsThenTheEnd) {
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "lines");
  auto spawned = spawn_child({self(), {}});
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const auto events = drain(*spawned->events);

  std::vector<std::string> stdout_lines;
  for (const auto& event : events) {
    if (auto* line = std::get_if<StdoutLine>(&event)) stdout_lines.push_back(line->bytes);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"one\r\n", "two\n", "last"}));
  EXPECT_EQ(joined(events, true), "err\n");
  ASSERT_TRUE(std::holds_alternative<Terminated>(events.back()));
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 0);
  EXPECT_EQ(std::get<Terminated>(events.back()).signal, std::nullopt);
}

TEST(ChildProcessWin, ExitCodesReadAsSigned32Bit) {
  for (int code : {0, 3, -5, 1}) {
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "exit");
    SetEnvironmentVariableA("ZIVUZI_PROBE_EXIT", std::to_string(code).c_str());
    auto spawned = spawn_child({self(), {}});
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
    SetEnvironmentVariableA("ZIVUZI_PROBE_EXIT", nullptr);
    ASSERT_TRUE(spawned) << spawned.error().message;
    const auto events = drain(*spawned->events);
    ASSERT_EQ(events.size(), 1u) << code;
    ASSERT_TRUE(std::holds_alternative<Terminated>(events.back())) << code;
    EXPECT_EQ(std::get<Terminated>(events.back()).code, code);
  }
}

TEST(ChildProcessWin, TerminationEndsWithCodeOneAndIsLoggedAsSomeOne) {
  const auto log = std::filesystem::path(temp_dir()) /
                   ("zivuzi-terminate-" + std::to_string(GetCurrentProcessId()) + ".log");
  std::filesystem::remove(log);
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "hang");
  auto spawned = spawn_child({self(), {}});
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message;

  // The log writer takes the events; the terminate comes once the child is known to run, which
  // the log shows with its "ready" line (bounded wait for a real process).
  std::thread writer = server::start_output_log(
      path_to_text(log), spawned->events, [] { return std::chrono::system_clock::time_point{}; });
  auto read_log = [&log] {
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_log().find("ready") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    Sleep(20);
  }
  ASSERT_NE(read_log().find("00:00:00 ready\n"), std::string::npos) << read_log();
  EXPECT_TRUE(spawned->child->terminate());
  writer.join();
  // A new log begins with the date.
  EXPECT_EQ(read_log(),
            "00:00:00 [zivuzi-shell] 1970-01-01 (UTC)\n"
            "00:00:00 ready\n00:00:00 [terminated] code=Some(1) signal=None\n");
  // Ending an ended process again is no error.
  EXPECT_TRUE(spawned->child->terminate());
  std::filesystem::remove(log);
}

// The process ID in a "name=<ID>" line.
DWORD id_in(const std::string& line) {
  return static_cast<DWORD>(std::stoul(line.substr(line.find('=') + 1)));
}

// A process that may already be gone: an open handle, or none when no process has the ID.
win::UniqueHandle open_if_running(DWORD id) {
  return win::UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
}

// Drains the server's events on a thread of its own, giving up after a bound; `unstick` is run
// then (it ends what holds the stream open), so that a fault fails the test rather than hang it.
std::optional<std::vector<ServerEvent>> drain_within(std::shared_ptr<EventQueue> events,
                                                     std::function<void(DWORD)> on_first_line,
                                                     const std::function<void()>& unstick) {
  auto result = std::make_shared<std::vector<ServerEvent>>();
  win::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread reader([&, events, result] {
    bool first = true;
    while (auto event = events->pop()) {
      if (auto* line = std::get_if<StdoutLine>(&*event); line && first) {
        first = false;
        on_first_line(id_in(line->bytes));
      }
      result->push_back(std::move(*event));
    }
    SetEvent(done.get());
  });
  const bool in_time = WaitForSingleObject(done.get(), 30'000) == WAIT_OBJECT_0;
  if (!in_time) unstick();
  reader.join();
  if (!in_time) return std::nullopt;
  return *result;
}

// A server that ends (by itself or terminated) takes what it started with it, whether or not
// that holds the server's pipes: its end is reported with the server's own code, after every
// line it wrote, and the rest of its processes are gone.
TEST(ChildProcessWin, WhatTheServerStartedEndsWithItAndItsEndIsReportedAtOnce) {
  struct Case {
    const char* what;
    const char* mode;
    bool terminate;
    std::int32_t code;
  };
  const Case cases[] = {
      {"a crash while a helper holds the output", "helper", false, 3},
      {"terminated while a helper holds the output", "helper", true, 1},
      {"terminated while a child of its own runs", "grandchild", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", c.mode);
    SetEnvironmentVariableA("ZIVUZI_PROBE_HANG", c.terminate ? "1" : nullptr);
    auto spawned = spawn_child({self(), {}});
    SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
    SetEnvironmentVariableA("ZIVUZI_PROBE_HANG", nullptr);
    ASSERT_TRUE(spawned) << spawned.error().message;
    DWORD helper_id = 0;
    win::UniqueHandle helper;
    const auto events = drain_within(
        spawned->events,
        [&](DWORD id) {
          helper_id = id;
          helper = open_if_running(id);
          if (c.terminate) {
            EXPECT_TRUE(spawned->child->terminate());
          }
        },
        [&] {
          if (helper) TerminateProcess(helper.get(), 1);
          (void)spawned->child->terminate();
        });
    ASSERT_TRUE(events) << "the end was not reported";
    ASSERT_NE(helper_id, 0u);
    ASSERT_FALSE(events->empty());
    ASSERT_TRUE(std::holds_alternative<Terminated>(events->back()));
    EXPECT_EQ(std::get<Terminated>(events->back()).code, c.code);
    // A helper that is already gone cannot be opened: that is as good.
    if (helper) {
      EXPECT_EQ(WaitForSingleObject(helper.get(), 10'000), static_cast<DWORD>(WAIT_OBJECT_0))
          << "the server's helper outlived it";
      TerminateProcess(helper.get(), 1);
    }
  }
}

// A server let outlive our program (the update hand-off) keeps what it started; its end is
// reported all the same, the pipes that its helper still holds given up after a moment.
TEST(ChildProcessWin, AServerLetGoKeepsItsHelperAndItsEndIsStillReported) {
  const std::string go_name = "zivuzi-probe-go-" + std::to_string(GetCurrentProcessId());
  win::UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, go_name.c_str()));
  ASSERT_TRUE(go);
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "helper");
  SetEnvironmentVariableA("ZIVUZI_PROBE_GO", go_name.c_str());
  auto spawned = spawn_child({self(), {}});
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
  SetEnvironmentVariableA("ZIVUZI_PROBE_GO", nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message;
  win::UniqueHandle helper;
  const auto events = drain_within(
      spawned->events,
      [&](DWORD id) {
        helper = open_if_running(id);
        EXPECT_TRUE(spawned->child->outlive_program());
        SetEvent(go.get());
      },
      [&] {
        if (helper) TerminateProcess(helper.get(), 1);
      });
  ASSERT_TRUE(events) << "the end waited for the helper";
  ASSERT_TRUE(helper);
  EXPECT_EQ(WaitForSingleObject(helper.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the helper of a server let go was ended";
  TerminateProcess(helper.get(), 1);
  ASSERT_TRUE(std::holds_alternative<Terminated>(events->back()));
  EXPECT_EQ(std::get<Terminated>(events->back()).code, 3);
}

TEST(ChildProcessWin, ARecordedProcessIsEndedOnlyWhenItIsStillThatProcess) {
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", "hang");
  auto spawned = spawn_child({self(), {}});
  SetEnvironmentVariableA("ZIVUZI_PROBE_MODE", nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message;
  auto identity = identify_process(spawned->child->pid());
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_TRUE(same_executable_path(identity->executable, self()))
      << path_to_text(identity->executable);

  ProcessIdentity later = *identity;
  later.start_time += 1;
  ProcessIdentity other_program = *identity;
  other_program.executable = self().parent_path() / "hublet.exe";
  for (const ProcessIdentity& stranger : {later, other_program}) {
    EXPECT_EQ(end_process_if_same(stranger, std::chrono::seconds(5)), EndIfSameOutcome::kStranger);
  }
  win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(identity->pid)));
  ASSERT_TRUE(process);
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a stranger was ended";

  // File names compare without case, as Windows compares them.
  std::wstring shouted = identity->executable.native();
  for (wchar_t& c : shouted) c = static_cast<wchar_t>(towupper(c));
  ProcessIdentity same = *identity;
  same.executable = shouted;
  EXPECT_EQ(end_process_if_same(same, std::chrono::seconds(5)), EndIfSameOutcome::kEnded);
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  const auto events = drain(*spawned->events);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<Terminated>(events.back()));
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 1);
}

TEST(ChildProcessWin, MissingProgramIsAnErrorWithTheSystemMessage) {
  auto spawned = spawn_child({self().parent_path() / "no-such-server.exe", {}});
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().message.find("os error 2"), std::string::npos)
      << spawned.error().message;
}

}  // namespace
}  // namespace zivuzi::shell
