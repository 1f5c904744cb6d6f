/*
 * Checks how server events become log text and how that text reaches the file. event_text and
 * log_line are run as plain functions over a table of events. run_output_log then runs in the
 * test's own thread, with a scripted clock, while a second thread feeds its EventQueue; it returns
 * once the queue is closed, and it has to take the events even when the file cannot be opened.
 */
#include "zivuzi/output_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zivuzi::server {
namespace {

using shell::ProcessError;
using shell::ServerEvent;
using shell::StderrLine;
using shell::StdoutLine;
using shell::Terminated;

TEST(OutputLog, FormsOneTrimmedLinePerEvent) {
  struct Case {
    std::string_view name;
    ServerEvent event;
    std::string line;
  };
  // Stdout loses white space at both ends, stderr only at the end. A broken UTF-8 sequence becomes
  // one U+FFFD: the lone \xE9 gives one, and the cut-off pair \xF0\x9F also gives one, not two.
  // Trimming covers U+00A0 and U+3000 as well as ASCII. For the crash code, 0xC0000005 is
  // 3221225477, and less 2^32 that is -1073741819.
  const Case cases[] = {
      {"stdout", StdoutLine{"listening\n"}, "12:34:56 listening\n"},
      {"stdout indentation goes", StdoutLine{"  ready\n"}, "12:34:56 ready\n"},
      {"stderr indentation stays", StderrLine{"  ready\n"}, "12:34:56 [stderr]   ready\n"},
      {"CR LF as LF", StdoutLine{"done\r\n"}, "12:34:56 done\n"},
      {"empty line", StdoutLine{"\n"}, "12:34:56 \n"},
      {"only white space", StdoutLine{" \t\r\n"}, "12:34:56 \n"},
      {"empty stderr line", StderrLine{"\r\n"}, "12:34:56 [stderr]\n"},
      {"inner white space stays", StdoutLine{"a \t b\n"}, "12:34:56 a \t b\n"},
      {"no final line feed", StdoutLine{"tail"}, "12:34:56 tail\n"},
      {"invalid UTF-8", StdoutLine{"caf\xE9 \xF0\x9F\n"},
       "12:34:56 caf\xEF\xBF\xBD \xEF\xBF\xBD\n"},
      {"Unicode space trimmed", StdoutLine{"\xC2\xA0x\xE3\x80\x80\n"}, "12:34:56 x\n"},
      {"read error", ProcessError{"Input/output error"}, "12:34:56 [error] Input/output error\n"},
      {"exit code 0", Terminated{0, std::nullopt},
       "12:34:56 [terminated] code=Some(0) signal=None\n"},
      {"exit code 1", Terminated{1, std::nullopt},
       "12:34:56 [terminated] code=Some(1) signal=None\n"},
      // Windows gives 0xC0000005 for a crash; read as a signed 32-bit number it is negative.
      {"negative code", Terminated{static_cast<std::int32_t>(0xC0000005u), std::nullopt},
       "12:34:56 [terminated] code=Some(-1073741819) signal=None\n"},
      {"killed", Terminated{std::nullopt, 9}, "12:34:56 [terminated] code=None signal=Some(9)\n"},
      {"neither", Terminated{}, "12:34:56 [terminated] code=None signal=None\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_line("12:34:56", event_text(c.event)), c.line) << c.name;
  }
}

class OutputLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zivuzi-output-log-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the writer over `events` (from a producer thread) with a clock that steps through
  // `seconds`, one reading per line.
  void run(const std::filesystem::path& log, std::vector<ServerEvent> events,
           std::vector<std::int64_t> seconds) {
    shell::EventQueue queue(1, 1);
    // The producer needs its own thread, since run_output_log blocks this one until the queue is
    // closed. The lambda moves out of `events` by reference, so the join must come before run
    // returns.
    std::thread producer([&] {
      for (auto& e : events) queue.push(std::move(e));
      queue.producer_done();
    });
    std::size_t reading = 0;
    const SystemClock clock = [&] {
      // Readings past the end of the list give 0, that is 00:00:00, instead of an access out of
      // bounds.
      const std::int64_t s = reading < seconds.size() ? seconds[reading] : 0;
      ++reading;
      return std::chrono::system_clock::time_point{std::chrono::seconds{s}};
    };
    run_output_log(text(log), queue, clock);
    producer.join();
  }

  // On Windows path.string() would use the local code page; u8string gives UTF-8 on every
  // platform, here copied unit by unit into a std::string.
  static std::string text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path dir_;
};

TEST_F(OutputLogFile, AppendsAcrossRunsWithUtcTimesThatWrapAtMidnightUnderADayLine) {
  const auto log = dir_ / "zivuzi.log";
  std::ofstream(log, std::ios::binary) << "earlier run\n";
  // The readings are 23:59:58, 23:59:59 and midnight, so the date line for 1970-01-02 comes just
  // before the third event. The second run's -5 lies before the epoch and is shown as 00:00:00 on
  // 1970-01-01, under a date line of its own.
  run(log, {StdoutLine{"a\n"}, StderrLine{"b\n"}, Terminated{0, std::nullopt}},
      {86'398, 86'399, 86'400});
  run(log, {StdoutLine{"second run\n"}}, {-5});
  EXPECT_EQ(read(log),
            "earlier run\n"
            "23:59:58 a\n"
            "23:59:59 [stderr] b\n"
            "00:00:00 [zivuzi-shell] 1970-01-02 (UTC)\n"
            "00:00:00 [terminated] code=Some(0) signal=None\n"
            "00:00:00 [zivuzi-shell] 1970-01-01 (UTC)\n"
            "00:00:00 second run\n");
}

TEST_F(OutputLogFile, WithoutAFileEveryEventIsStillTakenAndDropped) {
  const auto log = dir_ / "missing-dir" / "zivuzi.log";
  // If the writer stopped taking events when it has no file, a producer waiting for room in the
  // queue would never finish, and neither would this test.
  std::vector<ServerEvent> events(500, StdoutLine{"lost\n"});
  events.push_back(Terminated{0, std::nullopt});
  run(log, std::move(events), {});  // returns only once the queue has closed
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-dir"));
}

TEST_F(OutputLogFile, OpensNonAsciiPathsGivenAsUtf8Text) {
  const auto log = dir_ / std::filesystem::path(u8"d\u00e9j\u00e0") / "zivuzi.log";
  std::filesystem::create_directories(log.parent_path());
  // The list has a single reading, 01:00:00, and both expected lines show it: the date line shares
  // the reading of the line below it, as a second one would give 00:00:00.
  run(log, {StdoutLine{"ok\n"}}, {3600});
  EXPECT_EQ(read(log), "01:00:00 [zivuzi-shell] 1970-01-01 (UTC)\n01:00:00 ok\n");
}

}  // namespace
}  // namespace zivuzi::server
