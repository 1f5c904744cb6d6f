/*
 * Starts a helper program in the server's place through launch_server and checks what reaches the
 * log, the file modes, the exit report and standard error. Each test sets the helper's environment
 * variables before the launch, because the child reads its orders from the environment it
 * inherits. The launch returns a log writer that has to be joined before the log is complete;
 * finish() does that under a time limit. log_lines() then joins the rotated files and the current
 * one into a single sequence to compare. The fixture's slot is shared by the launch, the time
 * limit and the teardown, so a server left running by a failed test is still stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "scoped_env.hpp"
#include "shell/append_file.hpp"
#include "shell/line_reader.hpp"
#include "shell/paths.hpp"
#include "shell/shared_log.hpp"
#include "tests/support/server_events.hpp"
#include "tests/support/server_fakes.hpp"
#include "update/update_cycle.hpp"
#include "zivuzi/launch.hpp"

namespace zivuzi::server {
namespace {

// The date line a new file of the log begins with, for the time the tests' writers stamp.
constexpr std::string_view kDayLine = "00:00:00 [zivuzi-shell] 1970-01-01 (UTC)";

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using zivuzi::testing::hex;
using zivuzi::testing::ScopedEnv;

const std::filesystem::path kHelper = ZIVUZI_BUILD_DIR "/test-helpers/child_helper";

// Launches the helper as the server from a private folder, with its log in a private data
// directory and a clock that always reads 00:00:00.
class LaunchLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps tests of this fixture apart when they run in parallel
    // processes.
    root_ = std::filesystem::temp_directory_path() /
            ("zivuzi-launch-linux-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that died before its teardown leaves this folder behind, and copy_file below throws
    // when its target exists.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "app" / "deps");
    std::filesystem::copy_file(kHelper, root_ / "app" / "hublet");
    // Not created here: making this folder is part of what the launch is tested for.
    data_dir_ = root_ / "data" / "com.kestrova.zivuzi";
  }
  void TearDown() override {
    // Stop first: a test that returned early from a failed ASSERT may still have a server writing
    // below root_.
    slot_.close_and_stop();
    std::filesystem::remove_all(root_);
  }

  LaunchSettings settings() {
    LaunchSettings s;
    s.data_dir = data_dir_;
    // No file of this name is created; the path serves to tell in which folder to look for the
    // server.
    s.executable = root_ / "app" / "zivuzi";
    s.clock = [] { return std::chrono::system_clock::time_point{}; };
    return s;
  }

  // Waits for the writer to finish; a server still running after `limit` is killed, so that a
  // fault fails the test instead of hanging it.
  bool finish(LaunchResult& result, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool timed_out = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // False comes back only when the limit has passed with `done` still unset, so a spurious
      // wakeup does not count as a timeout.
      if (!changed.wait_for(lock, limit, [&] { return done; })) {
        timed_out = true;
        // Stopping the server ends its output, which lets the join in the main thread return. The
        // mutex is held here, but that join does not need it.
        slot_.close_and_stop();
      }
    });
    result.log_writer.join();
    {
      // Setting the flag under the mutex keeps the wakeup from falling between the watchdog's
      // check of `done` and its going to sleep.
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    watchdog.join();
    // Read without the lock, which is fine once the watchdog has been joined.
    return !timed_out;
  }

  // The lines of the log's files, oldest first, without the date line each file begins with.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    const auto log = data_dir_ / "zivuzi.log";
    // Higher numbers are older and 0 stands for the current log. A file that does not exist yields
    // no lines, so gaps need no check.
    for (int n = shell::kLogOldFiles; n >= 0; --n) {
      std::ifstream in(n == 0 ? log : shell::old_log_path(log, n), std::ios::binary);
      bool first = true;
      // `first` is cleared in the loop's step, which `continue` also reaches, so a date line
      // further down in a file is kept.
      for (std::string line; std::getline(in, line); first = false) {
        if (first && line == kDayLine) continue;
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Waits, bounded, until the log holds `line`.
  bool wait_for_line(const std::string& line) const {
    // 3000 rounds of 10 ms give at least 30 seconds before giving up.
    for (int i = 0; i < 3000; ++i) {
      const auto lines = log_lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  ChildSlot slot_;
};

TEST_F(LaunchLinux, TheServerGetsOurEnvironmentWithItsFourVariablesAndNothingElse) {
  ScopedEnv port("PORT", "1234");
  ScopedEnv passed("ZIVUZI_TEST_PASSED_THROUGH", "left  as it is");
  ScopedEnv mode("ZIVUZI_HELPER_MODE", nullptr);  // the helper's report
  LaunchResult result = launch_server(settings(), slot_, nullptr);
  ASSERT_TRUE(result.started);
  ASSERT_TRUE(finish(result));

  const auto lines = log_lines();
  const std::string config = shell::path_to_text(data_dir_ / "config.json");
  for (const std::string& expected : std::vector<std::string>{
           "00:00:00 argc=1", "00:00:00 stdin=pipe open", "00:00:00 fds=0,1,2",
           "00:00:00 env:MODE=web", "00:00:00 env:PORT=9876", "00:00:00 env:CONFIG_PATH=" + config,
           "00:00:00 env:ZIVUZI_SHELL=true",
           "00:00:00 env:ZIVUZI_TEST_PASSED_THROUGH=left  as it is"}) {
    EXPECT_THAT(lines, Contains(expected));
  }
  // Checking for PORT=9876 alone would also pass if the child got both entries.
  EXPECT_THAT(lines, Not(Contains("00:00:00 env:PORT=1234")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "00:00:00 [terminated] code=Some(0) signal=None");
}

TEST_F(LaunchLinux, TheDataFolderIsMadeForUsAlone) {
  ::umask(022);
  ScopedEnv mode("ZIVUZI_HELPER_MODE", "write");
  LaunchResult result = launch_server(settings(), slot_, nullptr);
  ASSERT_TRUE(result.started);
  ASSERT_TRUE(finish(result));
  struct stat info {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &info), 0);
  // Under umask 022 a plain mkdir gives 0777 & ~022 = 0755, as the parent shows below; 0700 has to
  // be asked for.
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the server's configuration lives there";
  ASSERT_EQ(::stat(data_dir_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "the folders above are not ours to change";
}

TEST_F(LaunchLinux, FromADepsFolderTheServerIsFoundInItsParent) {
  ScopedEnv mode("ZIVUZI_HELPER_MODE", "write");
  // An unusual exit code shows that the line in the log comes from this helper's run.
  ScopedEnv exit_code("ZIVUZI_HELPER_EXIT", "7");
  auto s = settings();
  s.executable = root_ / "app" / "deps" / "zivuzi";
  LaunchResult result = launch_server(s, slot_, nullptr);
  ASSERT_TRUE(result.started);
  ASSERT_TRUE(finish(result));
  EXPECT_THAT(log_lines(), ElementsAre("00:00:00 [terminated] code=Some(7) signal=None"));
}

TEST_F(LaunchLinux, AMissingServerGivesTheStandardErrorLine) {
  std::filesystem::remove(root_ / "app" / "hublet");
  auto s = settings();
  s.write_error = LaunchSettings::write_to_standard_error;
  ::testing::internal::CaptureStderr();
  LaunchResult result = launch_server(s, slot_, nullptr);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.started);
  EXPECT_EQ(written, "[zivuzi-shell] Failed to spawn sidecar: " +
                         (root_ / "app" / "hublet").string() + ": No such file or directory\n");
  // The data folder is made even though the start fails, but a failed start leaves no log file.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "zivuzi.log"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir_));
}

TEST_F(LaunchLinux, QuitAsksTheServerToStopAndForcesOneThatIgnoresIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"hang", "00:00:00 [terminated] code=None signal=Some(15)"},
      {"stubborn", "00:00:00 [terminated] code=None signal=Some(9)"},
  };
  for (const auto& [helper_mode, terminated] : cases) {
    SCOPED_TRACE(helper_mode);
    ChildSlot slot;
    // Otherwise the "ready" line of the previous case would satisfy the wait below at once.
    std::filesystem::remove_all(data_dir_);
    ScopedEnv mode("ZIVUZI_HELPER_MODE", helper_mode);
    LaunchResult result = launch_server(settings(), slot, nullptr);
    ASSERT_TRUE(result.started);
    // The stop must not come before the helper is set up: a "stubborn" one that does not yet
    // ignore signal 15 (SIGTERM) would die of it instead of 9 (SIGKILL).
    ASSERT_TRUE(wait_for_line("00:00:00 ready"));
    EXPECT_TRUE(slot.close_and_stop());
    // The stop waits for the end's line, so a program that ends right after it keeps it.
    EXPECT_THAT(log_lines(), ElementsAre("00:00:00 ready", terminated));
    result.log_writer.join();
  }
}

TEST_F(LaunchLinux, BadOutputIsLoggedLineByLineWithoutLoss) {
  const std::string huge(2'000'000, 'h');
  ScopedEnv mode("ZIVUZI_HELPER_MODE", "write");
  // Of these four lines, the first loses its outer blanks and the carriage return, the next two
  // become empty but are still logged, and in the last the stray bytes FF and C3 each become one
  // U+FFFD (EF BF BD).
  ScopedEnv out("ZIVUZI_HELPER_STDOUT_HEX",
                hex("  ready\r\n\r\n \t \nbad \xFF\xC3( end\n").c_str());
  // Only the length is passed, as Linux does not accept a single environment string of 2,000,000
  // bytes.
  ScopedEnv huge_line("ZIVUZI_HELPER_HUGE", std::to_string(huge.size()).c_str());
  ScopedEnv tail("ZIVUZI_HELPER_STDOUT_TAIL_HEX", hex("no final line feed").c_str());
  ScopedEnv err("ZIVUZI_HELPER_STDERR_HEX", hex("  ready\n").c_str());
  LaunchResult result = launch_server(settings(), slot_, nullptr);
  ASSERT_TRUE(result.started);
  ASSERT_TRUE(finish(result));

  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The last line, the end's report, is left out and checked on its own. The streams are compared
  // separately because the order between two pipes is not fixed.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    (lines[i].starts_with("00:00:00 [stderr]") ? stderr_lines : stdout_lines).push_back(lines[i]);
  }
  // The huge line arrives in lines of the bound, nothing lost.
  std::vector<std::string> expected = {"00:00:00 ready", "00:00:00 ", "00:00:00 ",
                                       "00:00:00 bad \xEF\xBF\xBD\xEF\xBF\xBD( end"};
  for (std::size_t at = 0; at < huge.size(); at += shell::kMaxLineBytes) {
    expected.push_back("00:00:00 " + huge.substr(at, shell::kMaxLineBytes));
  }
  expected.push_back("00:00:00 no final line feed");
  EXPECT_THAT(stdout_lines, ElementsAreArray(expected));
  // Unlike on standard output, leading blanks are kept: one space after the tag and two from the
  // line.
  EXPECT_THAT(stderr_lines, ElementsAre("00:00:00 [stderr]   ready"));
  EXPECT_EQ(lines.back(), "00:00:00 [terminated] code=Some(0) signal=None");
}

// Over 10 MiB: the log is rotated once on the way.
TEST_F(LaunchLinux, ServerLinesAndAnotherAppendersLinesStayWholeAcrossARotation) {
  // The server's lines take 89 bytes each in the log, 8,900,000 in all, and the other appender
  // adds about 2,509,000. The sum of about 11.4 million passes 10 MiB (10,485,760) once and stays
  // far from a second rotation.
  constexpr int kServerLines = 100'000;
  ScopedEnv mode("ZIVUZI_HELPER_MODE", "flood");
  ScopedEnv count("ZIVUZI_HELPER_LINES", std::to_string(kServerLines).c_str());
  ScopedEnv width("ZIVUZI_HELPER_WIDTH", "80");
  std::filesystem::create_directories(data_dir_);
  const auto log = data_dir_ / "zivuzi.log";

  LaunchResult result = launch_server(settings(), slot_, nullptr);
  ASSERT_TRUE(result.started);
  // The update cycle's way: open the file for each line, append, close.
  int other_lines = 0;
  // A failed ASSERT leaves only this lambda. `other_lines` then holds the number of lines really
  // appended, and it is read after the join, so a plain int will do.
  std::thread other([&] {
    const std::string tail(100, 'u');
    for (; other_lines < 20'000; ++other_lines) {
      // Opening by path each time makes the appender move to the new file after a rotation.
      auto file = shell::AppendFile::open(log);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(
          file->write("00:00:00 [updater] " + std::to_string(other_lines) + " " + tail + "\n")
              .has_value());
    }
  });
  other.join();
  ASSERT_TRUE(finish(result));

  // The log must be a merge of two counted sequences: a line is accepted only as the next one of
  // its appender, which catches loss, repetition and reordering.
  int next_server = 0;
  int next_other = 0;
  int broken = 0;
  for (const auto& line : log_lines()) {
    // The server's writer dates a file it finds empty; the other appender may come first.
    if (line == kDayLine) continue;
    char expected_head[64];
    std::snprintf(expected_head, sizeof expected_head, "00:00:00 out %09d ", next_server);
    std::string server_line(expected_head);
    // Nine bytes of time stamp and 79 of the helper's line, filled up with x.
    server_line.resize(9 + 79, 'x');
    if (line == server_line) {
      ++next_server;
    } else if (line ==
               "00:00:00 [updater] " + std::to_string(next_other) + " " + std::string(100, 'u')) {
      ++next_other;
    } else if (line != "00:00:00 [terminated] code=Some(0) signal=None" && broken++ < 3) {
      // One lost line makes all later lines of that appender mismatch, so just the first three are
      // reported while `broken` counts on.
      ADD_FAILURE() << "a broken or lost line near: " << line.substr(0, 120);
    }
  }
  EXPECT_EQ(next_server, kServerLines);
  EXPECT_EQ(next_other, other_lines);
  EXPECT_EQ(broken, 0);
  EXPECT_TRUE(std::filesystem::exists(shell::old_log_path(log, 1)));
  EXPECT_FALSE(std::filesystem::exists(shell::old_log_path(log, 2)));
}

// The log sits beside the server's own settings, which may hold account details: whichever
// writer creates it, it is the user's alone, even where the umask would let others read it.
TEST_F(LaunchLinux, TheLogIsCreatedForTheUserOnlyByEachOfItsWriters) {
  const auto log = data_dir_ / "zivuzi.log";
  const std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"the server's output",
       [&] {
         LaunchResult result = launch_server(settings(), slot_, nullptr);
         ASSERT_TRUE(result.started);
         ASSERT_TRUE(finish(result));
       }},
      {"the update cycle's line",
       [&] {
         update::real_update_cycle_files().append(log, std::chrono::system_clock::time_point{},
                                                  "00:00:00 [updater] line\n");
       }},
      {"any other appender", [&] { ASSERT_TRUE(shell::AppendFile::open(log).has_value()); }},
  };
  std::filesystem::create_directories(data_dir_);
  struct OpenUmask {
    // umask returns the former value as it sets the new one. The destructor puts it back even when
    // an ASSERT leaves the test early, as the mask belongs to the whole process.
    mode_t before = ::umask(0);
    ~OpenUmask() { ::umask(before); }
  } open_umask;
  for (const auto& [writer, write] : writers) {
    SCOPED_TRACE(writer);
    // Opening an existing file keeps its mode, so each writer has to create the log itself.
    std::filesystem::remove(log);
    write();
    struct stat facts {};
    ASSERT_EQ(::stat(log.c_str(), &facts), 0);
    // With a umask of 0 nothing is masked out, so 0600 must be the mode the writer asked for.
    // 07777 also covers the setuid, setgid and sticky bits.
    EXPECT_EQ(facts.st_mode & 07777, 0600u) << "mode " << std::oct << (facts.st_mode & 07777);
  }
}

}  // namespace
}  // namespace zivuzi::server
