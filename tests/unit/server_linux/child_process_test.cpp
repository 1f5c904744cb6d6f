/*
 * Starts real child processes through spawn_child and checks what they inherit, which events they
 * deliver and how they end. Some tests drive a helper program through environment variables,
 * others write a shell script so that the server can have helpers of its own. A typical test
 * spawns, takes events until the stream ends, then asserts on the collected lines and on the last
 * event, which is a Terminated or, after a failed wait, a ProcessError. Several tests depend on
 * state of the whole test process, such as its environment, signal dispositions, descriptors and
 * threads, so changes to it must be undone before the next test.
 */
#include "shell/child_process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "shell/line_reader.hpp"
#include "tests/support/server_events.hpp"

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zivuzi::testing::collect_events;
using zivuzi::testing::drain_events;
using zivuzi::testing::hex;

// ZIVUZI_BUILD_DIR has to be a string literal macro, because it is joined to the rest of the path
// by literal concatenation.
const std::filesystem::path kHelper = ZIVUZI_BUILD_DIR "/test-helpers/child_helper";

// Googletest's ASSERT macros return void and so cannot be used in a function with a result. A
// failed start is therefore recorded with its message and the run aborted, so callers may use the
// result unchecked.
SpawnedChild spawn_helper(std::vector<std::pair<std::string, std::string>> env) {
  auto spawned = spawn_child({kHelper, std::move(env)});
  EXPECT_TRUE(spawned.has_value()) << spawned.error().message;
  if (!spawned) std::abort();
  return std::move(*spawned);
}

// An empty list or a different last event records a failure and yields a default Terminated, so
// the caller's comparisons still have an object to work on.
Terminated last_terminated(const zivuzi::testing::CollectedEvents& collected) {
  EXPECT_FALSE(collected.events.empty());
  if (collected.events.empty()) return {};
  const auto* end = std::get_if<Terminated>(&collected.events.back());
  EXPECT_NE(end, nullptr) << "the last event is not the end of the process";
  return end != nullptr ? *end : Terminated{};
}

// The report mode's "key=value" lines, and every "env:" line.
struct Report {
  std::map<std::string, std::string> values;
  std::vector<std::string> env;
};

// Splits the text at line feeds and each plain line at its first '='. The "env:" test has to come
// first, since those lines contain '=' too: "env:PORT=9876" goes to the list as "PORT=9876", in
// order and with duplicates kept, while "argc=1" becomes a map entry. Lines of neither form are
// dropped.
Report parse_report(const std::string& text) {
  Report report;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts: end becomes the text's size, start then passes
    // it and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("env:")) {
      report.env.push_back(line.substr(4));
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      report.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end + 1;
  }
  return report;
}

TEST(ChildProcess, SplitsBothStreamsIntoLinesAndEndsWithTheExitCode) {
  // Covers a bare CRLF, leading blanks, bytes that are not valid UTF-8, a long line and a tail
  // without a line feed. Line ends stay part of each delivered line, so the tail is the one
  // without any.
  const std::string out = std::string("one\n\r\ntwo\r\n  indented\nbad\xFF\xFE\n") +
                          std::string(20000, 'L') + "\nno final line feed";
  const std::string err = "e1\n\n  e2";
  auto spawned = spawn_helper({{"ZIVUZI_HELPER_MODE", "write"},
                               {"ZIVUZI_HELPER_STDOUT_HEX", hex(out)},
                               {"ZIVUZI_HELPER_STDERR_HEX", hex(err)},
                               {"ZIVUZI_HELPER_EXIT", "3"}});
  auto collected = collect_events(spawned);
  ASSERT_FALSE(collected.timed_out);
  EXPECT_THAT(collected.stdout_lines(),
              ElementsAre("one\n", "\r\n", "two\r\n", "  indented\n", "bad\xFF\xFE\n",
                          std::string(20000, 'L') + "\n", "no final line feed"));
  EXPECT_THAT(collected.stderr_lines(), ElementsAre("e1\n", "\n", "  e2"));
  const Terminated end = last_terminated(collected);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.signal, std::nullopt);
  // Nothing but lines and the one end.
  EXPECT_EQ(collected.events.size(), 7u + 3u + 1u);
}

TEST(ChildProcess, ReportsEachExitCode) {
  // An exit status keeps eight bits, so 255 is the largest code a child can report.
  for (int code : {0, 1, 42, 255}) {
    auto spawned = spawn_helper(
        {{"ZIVUZI_HELPER_MODE", "write"}, {"ZIVUZI_HELPER_EXIT", std::to_string(code)}});
    auto collected = collect_events(spawned);
    ASSERT_FALSE(collected.timed_out);
    // A child that writes nothing gives no empty line events, just its end.
    ASSERT_EQ(collected.events.size(), 1u) << code;
    const Terminated end = last_terminated(collected);
    EXPECT_EQ(end.code, code);
    EXPECT_EQ(end.signal, std::nullopt);
  }
}

TEST(ChildProcess, StartsWithNoArgumentsOurEnvironmentAndAnOpenSilentStdin) {
  ::setenv("PORT", "1111", 1);
  ::setenv("ZIVUZI_TEST_PASSED_THROUGH", "kept as it is", 1);
  // Our environment in its order, less the names the additions replace, then the additions in
  // their order; a later addition replaces an earlier one of the same name.
  std::vector<std::string> expected;
  // The '=' in each prefix makes the match cover the whole name, so a variable that merely starts
  // with PORT is kept. The PORT=1111 set above is dropped here and must come back as 9876.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (!e.starts_with("MODE=") && !e.starts_with("PORT=") && !e.starts_with("CONFIG_PATH=") &&
        !e.starts_with("ZIVUZI_HELPER_MODE=")) {
      expected.emplace_back(e);
    }
  }
  // MODE is given twice, as "web" and later as "second". The survivor stands at the later
  // position, after CONFIG_PATH, and "web" must not appear at all.
  expected.insert(expected.end(), {"ZIVUZI_HELPER_MODE=report", "PORT=9876",
                                   "CONFIG_PATH=/data/config.json", "MODE=second"});
  // A descriptor of ours without close-on-exec, as a careless library might leave one.
  const int stray = ::open("/dev/null", O_RDONLY);
  // With 0, 1 and 2 already taken, the stray descriptor gets a higher number and would show up as
  // an extra entry in the child's "fds" report.
  ASSERT_GE(stray, 3);

  auto spawned = spawn_helper({{"ZIVUZI_HELPER_MODE", "report"},
                               {"MODE", "web"},
                               {"PORT", "9876"},
                               {"CONFIG_PATH", "/data/config.json"},
                               {"MODE", "second"}});
  auto collected = collect_events(spawned);
  ::close(stray);
  ::unsetenv("PORT");
  ::unsetenv("ZIVUZI_TEST_PASSED_THROUGH");
  ASSERT_FALSE(collected.timed_out);

  const Report report = parse_report(collected.stdout_text());
  EXPECT_EQ(report.values.at("argc"), "1");
  EXPECT_EQ(report.values.at("argv[0]"), kHelper.native());
  EXPECT_EQ(report.values.at("stdin"), "pipe open");
  EXPECT_EQ(report.values.at("fd1"), "pipe");
  EXPECT_EQ(report.values.at("fd2"), "pipe");
  EXPECT_EQ(report.values.at("fds"), "0,1,2") << "a descriptor leaked into the child";
  EXPECT_THAT(report.env, ElementsAreArray(expected));
  EXPECT_THAT(report.env, ::testing::Contains("ZIVUZI_TEST_PASSED_THROUGH=kept as it is"));
}

TEST(ChildProcess, TerminateKillsTheProcessLeavesNoZombieAndCountsAnEndedOneAsSuccess) {
  auto spawned = spawn_helper({{"ZIVUZI_HELPER_MODE", "hang"}});
  const auto pid = static_cast<pid_t>(spawned.child->pid());
  std::vector<ServerEvent> events;
  // The kill is sent from inside the callback, on the helper's first output line, which proves
  // that the helper is running by then. The two events expected below are that line and the end.
  const bool ended = drain_events(spawned, [&](ServerEvent e) {
    if (std::holds_alternative<StdoutLine>(e)) {
      EXPECT_TRUE(spawned.child->terminate().has_value());
    }
    events.push_back(std::move(e));
  });
  ASSERT_TRUE(ended);
  ASSERT_EQ(events.size(), 2u);
  const auto* end = std::get_if<Terminated>(&events.back());
  ASSERT_NE(end, nullptr);
  // Code and signal exclude each other: a process killed by a signal has no exit code.
  EXPECT_EQ(end->code, std::nullopt);
  EXPECT_EQ(end->signal, SIGKILL);

  // Reaped: no zombie is left, and a second terminate is a harmless success.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(spawned.child->terminate().has_value());
}

TEST(ChildProcess, WaitUntilGoneReturnsOnceTheKilledProcessIsReaped) {
  auto spawned = spawn_helper({{"ZIVUZI_HELPER_MODE", "hang"}});
  const auto pid = static_cast<pid_t>(spawned.child->pid());
  // The short wait must run out while the helper hangs, which shows that a later true really
  // reflects the end.
  EXPECT_FALSE(spawned.child->wait_until_gone(std::chrono::milliseconds(20)))
      << "a running process is not gone";
  ASSERT_TRUE(spawned.child->terminate().has_value());
  // Nobody takes the events meanwhile: the end does not wait for the output's consumer.
  ASSERT_TRUE(spawned.child->wait_until_gone(std::chrono::seconds(10)));
  // Signal 0 sends nothing and just asks whether the ID exists. It would still succeed for a
  // zombie, so ESRCH proves that the process was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "neither running nor a zombie";
  EXPECT_EQ(errno, ESRCH);
  // The events are first taken here, after the process is gone, and the stream must still reach
  // its end.
  EXPECT_TRUE(drain_events(spawned, [](ServerEvent) {}));
}

TEST(ChildProcess, AFailedWaitEndsTheStreamWithAnErrorInsteadOfTheEnd) {
  // With SIGCHLD ignored the system reaps children itself, so waiting for one fails.
  struct sigaction ignore {};
  struct sigaction old {};
  // Set before the spawn so that it already holds whenever the child exits.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto spawned = spawn_helper(
      {{"ZIVUZI_HELPER_MODE", "write"}, {"ZIVUZI_HELPER_STDOUT_HEX", hex("last words\n")}});
  // The stream is read to its end before the old disposition returns, so the wait for the child
  // fails as intended. Restoring comes before the assertions, because a failed ASSERT leaves the
  // test at once and would pass the ignored signal on to later tests.
  auto collected = collect_events(spawned);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(collected.timed_out);
  EXPECT_THAT(collected.stdout_lines(), ElementsAre("last words\n"));
  ASSERT_FALSE(collected.events.empty());
  const auto* error = std::get_if<ProcessError>(&collected.events.back());
  ASSERT_NE(error, nullptr);
  // This is the system's text for ECHILD.
  EXPECT_EQ(error->message, "No child processes");
  // The process is gone; its ID is no longer ours to signal.
  EXPECT_TRUE(spawned.child->terminate().has_value());
}

// A server written as a shell script, in a folder of its own that goes with the test.
class ScriptServer {
 public:
  // The object owns the folder and removes it on destruction, so it must outlive every use of the
  // script and of files placed beside it.
  explicit ScriptServer(const std::string& body) {
    // The process ID separates test programs running at the same time, the counter separates
    // servers within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("zivuzi-script-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path()) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  ~ScriptServer() { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "hublet"; }

 private:
  std::filesystem::path dir_;
  static inline int count_ = 0;
};

// Whether `pid` runs (a zombie has ended: it only waits for its parent to read its status).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // Without a process of that ID there is no such file, the read fails and the answer is false.
  if (!std::getline(stat, text)) return false;
  // The line looks like "4711 (sleep) S 1 ...", and the name may itself contain blanks and
  // parentheses. The search therefore starts from the right, and the state letter stands two
  // characters after the last ')'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits, bounded, until `pid` no longer runs; whether it stopped.
bool stops_running(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runs(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process IDs a script printed as "helper=<pid>" lines.
std::vector<pid_t> helpers_of(const zivuzi::testing::CollectedEvents& collected) {
  std::vector<pid_t> pids;
  for (const auto& line : collected.stdout_lines()) {
    // The line still ends in its line feed, where std::stol stops: "helper=4711\n" gives 4711.
    if (line.starts_with("helper=")) pids.push_back(static_cast<pid_t>(std::stol(line.substr(7))));
  }
  return pids;
}

// Counts threads in /proc/self/task and descriptors in /proc/self/fd. The iterator's own
// descriptor is included in the latter on every call, so two counts remain comparable.
std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(ChildProcess, TheEndIsToldWhileAHelperStillHoldsTheOutput) {
  // The helper inherits the server's output and lives on: the tree is left to outlive us here,
  // as at the update hand-off, so nothing ends it.
  // It ends once the test has let it outlive us (the file GO appears).
  ScriptServer server(
      "sleep 600 &\necho helper=$!\necho 'last words' >&2\n"
      "while [ ! -e \"$GO\" ]; do sleep 0.01; done\nexit 3\n");
  // Lies in the script's own folder, so it is removed together with it.
  const auto go = server.path().parent_path() / "go";
  auto spawned = spawn_child({server.path(), {{"GO", go.native()}}});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
  // Must succeed before the script may exit, hence the order: first this call, then the file the
  // script polls for. Otherwise the script could end while its helper was still due to be ended
  // with it.
  ASSERT_TRUE(spawned->child->outlive_program().has_value());
  std::ofstream(go) << "";
  auto collected = collect_events(*spawned);
  ASSERT_FALSE(collected.timed_out);
  const auto helpers = helpers_of(collected);
  ASSERT_EQ(helpers.size(), 1u);
  // The sleeping helper keeps the write ends of both pipes open, so end of file cannot be what
  // finished the stream.
  EXPECT_TRUE(runs(helpers[0])) << "the end came while the helper still held the pipes";
  EXPECT_THAT(collected.stderr_lines(), ElementsAre("last words\n"));
  const Terminated end = last_terminated(collected);
  EXPECT_EQ(end.code, 3);
  // A wait of zero suffices, since the process must already be gone when its end is told.
  EXPECT_TRUE(spawned->child->wait_until_gone(std::chrono::milliseconds(0)));
  ::kill(helpers[0], SIGKILL);
}

TEST(ChildProcess, TheRestOfTheTreeEndsWithTheServer) {
  // The server leads a group of its own; at its end, what is left of the group is asked to stop
  // and, when it does not, forced a moment later.
  struct Case {
    const char* what;
    std::string script;
    bool terminate;  // ended by terminate() rather than by itself
  };
  // An ignored signal stays ignored across exec, so the sleep after trap '' TERM can be ended by
  // SIGKILL but not by SIGTERM. The nested case prints two IDs, the inner sleep and the shell
  // between, and its sleep 0.1 gives the inner shell time to print. The last script never exits by
  // itself within the test and relies on terminate().
  for (const Case& c : {
           Case{"helpers that stop when asked", "sleep 600 &\necho helper=$!\nexit 3\n", false},
           Case{"a helper that ignores SIGTERM",
                "(trap '' TERM; exec sleep 600) &\necho helper=$!\nexit 3\n", false},
           Case{"a helper of a helper",
                "sh -c 'sleep 600 & echo helper=$!; wait' &\necho helper=$!\nsleep 0.1\nexit 3\n",
                false},
           Case{"terminate()", "(trap '' TERM; exec sleep 600) &\necho helper=$!\nexec sleep 600\n",
                true},
       }) {
    SCOPED_TRACE(c.what);
    ScriptServer server(c.script);
    auto spawned = spawn_child({server.path(), {}});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
    std::vector<ServerEvent> events;
    std::vector<pid_t> helpers;
    const bool ended = drain_events(*spawned, [&](ServerEvent e) {
      if (auto* line = std::get_if<StdoutLine>(&e); line && line->bytes.starts_with("helper=")) {
        helpers.push_back(static_cast<pid_t>(std::stol(line->bytes.substr(7))));
        if (c.terminate) {
          EXPECT_TRUE(spawned->child->terminate().has_value());
        }
      }
      // Moved last, because line points into e.
      events.push_back(std::move(e));
    });
    ASSERT_TRUE(ended);
    ASSERT_FALSE(helpers.empty());
    ASSERT_FALSE(events.empty());
    const auto* end = std::get_if<Terminated>(&events.back());
    ASSERT_NE(end, nullptr) << "the end is the last event";
    if (c.terminate) {
      EXPECT_EQ(end->signal, SIGKILL);
    } else {
      EXPECT_EQ(end->code, 3);
    }
    // Each helper gets up to ten seconds to stop. The SIGKILL afterwards cleans up when that check
    // has failed.
    for (pid_t helper : helpers) {
      EXPECT_TRUE(stops_running(helper)) << "helper " << helper << " still runs";
      ::kill(helper, SIGKILL);
    }
    EXPECT_TRUE(spawned->child->wait_until_gone(std::chrono::seconds(10)));
  }
}

TEST(ChildProcess, TwentyEndsLeaveNoThreadOrDescriptorBehind) {
  // Each server starts a helper that inherits its output, then ends with code 3.
  ScriptServer server("sleep 600 &\necho helper=$!\nexit 3\n");
  std::size_t threads_after_first = 0;
  std::size_t descriptors_after_first = 0;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    {
      // The inner block destroys the child object and its events before anything is counted, so
      // that they do not show up as leftovers.
      auto spawned = spawn_child({server.path(), {}});
      ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
      auto collected = collect_events(*spawned);
      ASSERT_FALSE(collected.timed_out);
      EXPECT_EQ(last_terminated(collected).code, 3);
      for (pid_t helper : helpers_of(collected)) EXPECT_TRUE(stops_running(helper));
    }
    // The waiter ends a moment after the stream's end: looked at again for a bounded while.
    const auto settled = [&](std::size_t threads, std::size_t descriptors) {
      // 500 tries with 10 ms between them bound the wait to about five seconds.
      for (int i = 0; i < 500; ++i) {
        if (entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= descriptors) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    if (round == 1) {
      // The first round sets the baseline, so things created once and kept are not counted as
      // leaks. It waits until just one thread is left, while 1000 is merely a generous ceiling for
      // descriptors. Later rounds may not exceed the counts taken here.
      ASSERT_TRUE(settled(1, 1000));
      threads_after_first = entries("/proc/self/task");
      descriptors_after_first = entries("/proc/self/fd");
    } else {
      EXPECT_TRUE(settled(threads_after_first, descriptors_after_first))
          << entries("/proc/self/task") << " threads, " << entries("/proc/self/fd")
          << " descriptors; after the first: " << threads_after_first << ", "
          << descriptors_after_first;
    }
  }
}

TEST(ChildProcess, DeliversFloodsOfBothStreamsCompleteAndInOrder) {
  struct Case {
    long lines;
    long width;
  };
  // That is 1.6 MB per stream in many short lines, then 9 MB in three huge ones. Both far exceed
  // what a pipe holds, so the child would block if either stream were left unread.
  for (const Case c : {Case{20000, 80}, Case{3, 3'000'000}}) {
    auto spawned = spawn_helper({{"ZIVUZI_HELPER_MODE", "flood"},
                                 {"ZIVUZI_HELPER_STREAMS", "both"},
                                 {"ZIVUZI_HELPER_LINES", std::to_string(c.lines)},
                                 {"ZIVUZI_HELPER_WIDTH", std::to_string(c.width)}});
    // Each stream has its own counter and partial line, since order is checked within a stream and
    // not between the two.
    long next_out = 0;
    long next_err = 0;
    bool intact = true;
    // A line longer than the bound arrives in pieces of the bound; they are joined here.
    std::string partial_out, partial_err;
    auto check = [&](const std::string& piece, const char* stream, long& next,
                     std::string& partial) {
      // A piece is valid if it ends a line within the bound, or if it has exactly the bound's size
      // and the line goes on.
      if (piece.size() > kMaxLineBytes ||
          (!piece.ends_with('\n') && piece.size() != kMaxLineBytes)) {
        if (intact) ADD_FAILURE() << stream << " piece of " << piece.size() << " bytes";
        intact = false;
      }
      partial += piece;
      if (!piece.ends_with('\n')) return;
      const std::string line = std::move(partial);
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      partial.clear();
      char head[32];
      std::snprintf(head, sizeof head, "%s %09ld ", stream, next);
      std::string expected(head);
      // The width includes the line feed. For width 80, "out 000000000 " has 14 characters, 65 x's
      // fill it up to 79, and the line feed makes 80.
      expected.resize(static_cast<std::size_t>(c.width - 1), 'x');
      expected.push_back('\n');
      // Just the first mismatch is reported, as one lost line would otherwise make thousands of
      // later ones differ.
      if (line != expected && intact) {
        ADD_FAILURE() << stream << " line " << next << " differs";
        intact = false;
      }
      ++next;
    };
    const bool ended = drain_events(spawned, [&](ServerEvent e) {
      if (auto* out = std::get_if<StdoutLine>(&e)) check(out->bytes, "out", next_out, partial_out);
      if (auto* err = std::get_if<StderrLine>(&e)) check(err->bytes, "err", next_err, partial_err);
    });
    ASSERT_TRUE(ended);
    // A line whose line feed never came stays in its partial string and leaves the count short.
    EXPECT_EQ(next_out, c.lines);
    EXPECT_EQ(next_err, c.lines);
  }
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemMessage) {
  const auto dir = std::filesystem::temp_directory_path() / "zivuzi-spawn-failure";
  std::filesystem::create_directories(dir);
  const auto not_executable = dir / "hublet";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // No execute bit is set for anyone, so execution is refused even when the tests run as root.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);

  struct Case {
    std::filesystem::path program;
    std::string message;
  };
  for (const Case& c : {Case{dir / "missing", "No such file or directory"},
                        Case{not_executable, "Permission denied"}}) {
    // A program that cannot be executed is reported by the call itself, not later as an event.
    auto spawned = spawn_child({c.program, {}});
    ASSERT_FALSE(spawned.has_value()) << c.program;
    EXPECT_EQ(spawned.error().message, c.message);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::shell
