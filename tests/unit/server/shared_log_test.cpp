// The log as the whole program writes it: the server's log writer and the update cycle's lines
// through the one writer of the file, with rotation, the dated lines and a log moved away.

#include "shell/shared_log.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>

#include <csignal>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_time.hpp"
#include "shell/platform.hpp"
#include "update/update_cycle.hpp"
#include "zivuzi/output_log.hpp"

namespace zivuzi::shell {
namespace {

using std::chrono::system_clock;

system_clock::time_point at_seconds(std::int64_t seconds) {
  return system_clock::time_point{std::chrono::seconds{seconds}};
}

// 2026-12-17 08:14:03 UTC.
constexpr std::int64_t kDec17 = 1'797'495'243;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class SharedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zivuzi-shared-log-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "zivuzi.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST(OldLogPath, NumbersGoBeforeTheExtension) {
  EXPECT_EQ(old_log_path("/d/zivuzi.log", 1), std::filesystem::path("/d/zivuzi.1.log"));
  EXPECT_EQ(old_log_path("zivuzi.log", 3), std::filesystem::path("zivuzi.3.log"));
}

TEST(SharedLogAt, OnePathOneWriter) {
  const auto dir = std::filesystem::temp_directory_path();
  EXPECT_EQ(SharedLog::at(dir / "a" / "zivuzi.log"),
            SharedLog::at(dir / "a" / ".." / "a" / "zivuzi.log"));
  EXPECT_NE(SharedLog::at(dir / "a" / "zivuzi.log"), SharedLog::at(dir / "b" / "zivuzi.log"));
}

// The server's log writer and the update cycle's lines at the same time, across five rotations
// with a limit of 64 lines: each file begins with the day line, every line that the three old
// files and the log keep is whole and there once, each writer's lines in their order and with
// none missing from the first kept one on, and the files are exactly those expected.
TEST_F(SharedLogTest, TwoWritersAcrossRotationsLoseCutOrRepeatNothing) {
  constexpr std::size_t kLineBytes = 64;  // "HH:MM:SS " + 54 characters + line feed
  constexpr std::size_t kPerFile = 64;
  constexpr int kServerLines = 240;
  constexpr int kUpdateLines = 100;
  LogLimits limits;
  limits.rotate_bytes = kLineBytes * kPerFile;
  limits.check_lines = 7;  // the name is looked at now and then in between
  SharedLog::at(path_)->set_limits(limits);

  const auto padded = [](std::string text) {
    text.resize(54, 'x');
    return text;
  };
  shell::EventQueue queue(1, 1);
  std::thread server([&] {
    for (int i = 0; i < kServerLines; ++i) {
      queue.push(shell::StdoutLine{padded("server " + std::to_string(1000 + i) + " ") + "\n"});
    }
    queue.producer_done();
  });
  std::thread writer(
      [&] { server::run_output_log(path_.string(), queue, [] { return at_seconds(kDec17); }); });
  const auto files = update::real_update_cycle_files();
  for (int i = 0; i < kUpdateLines; ++i) {
    const auto when = at_seconds(kDec17);
    // After the tag and its space, as long as the server's text.
    std::string message = "update " + std::to_string(1000 + i) + " ";
    message.resize(54 - update::kUpdaterTag.size() - 1, 'x');
    files.append(path_, when, update::update_log_line(when, message));
    if (i % 8 == 0) std::this_thread::yield();
  }
  server.join();
  writer.join();

  EXPECT_EQ(files_in(dir_),
            (std::set<std::string>{"zivuzi.log", "zivuzi.1.log", "zivuzi.2.log", "zivuzi.3.log"}));
  const std::string day_line = "08:14:03 [zivuzi-shell] 2026-12-17 (UTC)";
  std::vector<std::string> kept;
  for (const auto& name : {"zivuzi.3.log", "zivuzi.2.log", "zivuzi.1.log", "zivuzi.log"}) {
    auto lines = lines_of(dir_ / name);
    ASSERT_FALSE(lines.empty()) << name;
    // Each file on its own tells the date of its lines.
    EXPECT_EQ(lines[0], day_line) << name;
    if (std::string_view(name) != "zivuzi.log") {
      EXPECT_EQ(std::filesystem::file_size(dir_ / name),
                day_line.size() + 1 + kLineBytes * kPerFile)
          << name;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) kept.push_back(std::move(lines[i]));
  }
  const std::size_t total = kServerLines + kUpdateLines;
  ASSERT_EQ(kept.size(), total - 2 * kPerFile);  // two files' worth went with the oldest

  std::map<std::string, std::vector<int>> numbers;  // per writer, in file order
  for (const auto& line : kept) {
    ASSERT_EQ(line.size(), kLineBytes - 1) << line;
    ASSERT_TRUE(line.starts_with("08:14:03 ")) << line;
    std::istringstream words(line.substr(9));
    std::string who;
    int number = 0;
    words >> who;
    if (who == update::kUpdaterTag) words >> who;
    words >> number;
    numbers[who].push_back(number);
  }
  const std::map<std::string, int> written{{"server", kServerLines}, {"update", kUpdateLines}};
  for (const auto& [who, got] : numbers) {
    ASSERT_TRUE(written.contains(who)) << who;
    // In order, none twice, none missing, up to the writer's last line.
    for (std::size_t k = 1; k < got.size(); ++k) ASSERT_EQ(got[k], got[k - 1] + 1) << who;
    EXPECT_EQ(got.back(), 1000 + written.at(who) - 1) << who;
  }
}

TEST_F(SharedLogTest, DayLineBeforeTheFirstLineOfANewUtcDay) {
  const auto log = SharedLog::at(path_);
  const auto line = [](std::int64_t seconds, std::string_view text) {
    return log_time(at_seconds(seconds)) + " " + std::string(text) + "\n";
  };
  const std::int64_t midnight = kDec17 - kDec17 % 86400 + 86400;  // 2026-12-18 00:00:00
  log->append_dated(at_seconds(kDec17),
                    start_line(at_seconds(kDec17), "Kestrova Zivuzi", "1.4.0", "deb"));
  log->append(at_seconds(kDec17 + 1), line(kDec17 + 1, "same day"));
  log->append(at_seconds(midnight - 1), line(midnight - 1, "last second"));
  log->append(at_seconds(midnight), line(midnight, "[stderr] next day"));
  log->append(at_seconds(midnight + 5), line(midnight + 5, "no second day line"));
  // A clock set back a day: the lines after it are dated again.
  log->append(at_seconds(kDec17 + 9), line(kDec17 + 9, "set back"));
  // A later start of the same day: its own line tells the date.
  log->append_dated(at_seconds(kDec17 + 60),
                    start_line(at_seconds(kDec17 + 60), "Kestrova Zivuzi", "1.4.1", "msi"));

  const std::string platform = std::string(build_os_name()) + "-" + std::string(build_arch());
  EXPECT_EQ(read(path_), "08:14:03 [zivuzi-shell] Kestrova Zivuzi 1.4.0 (" + platform +
                             ", deb) started on 2026-12-17 (UTC)\n"
                             "08:14:04 same day\n"
                             "23:59:59 last second\n"
                             "00:00:00 [zivuzi-shell] 2026-12-18 (UTC)\n"
                             "00:00:00 [stderr] next day\n"
                             "00:00:05 no second day line\n"
                             "08:14:12 [zivuzi-shell] 2026-12-17 (UTC)\n"
                             "08:14:12 set back\n"
                             "08:15:03 [zivuzi-shell] Kestrova Zivuzi 1.4.1 (" +
                             platform + ", msi) started on 2026-12-17 (UTC)\n");
}

// Someone moves the log away, or deletes it, while a server's writer keeps it open. The update
// cycle's next line looks at the name and lands in a new file there, and the server's lines
// follow it; without such a line, the server's writer follows the name within the lines of one
// check. Every line is in one of the two files once, in order, and the new file begins with the
// date.
TEST_F(SharedLogTest, AMovedOrDeletedLogGoesOnAtItsName) {
  for (const bool update_line : {true, false}) {
    for (const bool deleted : {false, true}) {
      SCOPED_TRACE(std::string(deleted ? "deleted" : "moved") +
                   (update_line ? ", then an update line" : ", server lines only"));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      const auto log = SharedLog::at(path_);
      LogLimits limits;
      limits.check_lines = 4;
      log->set_limits(limits);
      const auto moved = dir_ / "moved.log";
      std::vector<std::string> server_lines;
      auto held = log->hold();
      const auto server_line = [&] {
        server_lines.push_back("08:14:03 server " + std::to_string(server_lines.size()));
        held.append(at_seconds(kDec17), server_lines.back() + "\n");
      };
      for (int i = 0; i < 6; ++i) server_line();
      if (deleted) {
        std::filesystem::remove(path_);
      } else {
        std::filesystem::rename(path_, moved);
      }
      server_line();
      const std::string update = "08:14:03 [zivuzi-updater] Up to date";
      if (update_line) {
        update::real_update_cycle_files().append(path_, at_seconds(kDec17), update + "\n");
        server_line();
      } else {
        for (std::uint32_t i = 0; i < limits.check_lines; ++i) server_line();
      }
      auto at_name = lines_of(path_);
      ASSERT_FALSE(at_name.empty());
      const std::string day_line = "08:14:03 [zivuzi-shell] 2026-12-17 (UTC)";
      EXPECT_EQ(at_name.front(), day_line);
      at_name.erase(at_name.begin());
      EXPECT_EQ(at_name.back(), server_lines.back());
      if (update_line) {
        EXPECT_EQ(at_name[at_name.size() - 2], update);
      }
      if (!deleted) {
        auto all = lines_of(moved);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front(), day_line);
        all.erase(all.begin());
        for (const auto& line : at_name) {
          if (line != update) all.push_back(line);
        }
        EXPECT_EQ(all, server_lines);
      }
    }
  }
}

#if defined(__linux__)
// A line that does not make it into the file (the disk full, a file size limit) dated nothing:
// the next line that is written carries the day line it would have carried, both in a file that
// holds lines already and in a new one.
TEST_F(SharedLogTest, AFailedWriteDoesNotCountAsTheDayWritten) {
  struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &before);
      rlimit limit = before;
      limit.rlim_cur = bytes;
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  };
  const std::int64_t midnight = kDec17 - kDec17 % 86400 + 86400;  // 2026-12-18 00:00:00
  const auto line = [](std::int64_t seconds, std::string_view text) {
    return log_time(at_seconds(seconds)) + " " + std::string(text) + "\n";
  };
  const std::string next_day = "00:00:07 [zivuzi-shell] 2026-12-18 (UTC)\n";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a writer that keeps the file open" : "a writer of single lines");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto log = SharedLog::at(path_);
    std::optional<SharedLog::Hold> hold;
    if (held) hold.emplace(log->hold());
    const auto append = [&](std::int64_t seconds, std::string_view text) {
      if (hold) {
        hold->append(at_seconds(seconds), line(seconds, text));
      } else {
        log->append(at_seconds(seconds), line(seconds, text));
      }
    };

    // In a file with lines of the day before.
    append(kDec17, "first day");
    {
      FileSizeLimit full(std::filesystem::file_size(path_));
      append(midnight + 5, "lost");
    }
    append(midnight + 7, "written");
    EXPECT_EQ(read(path_), "08:14:03 [zivuzi-shell] 2026-12-17 (UTC)\n08:14:03 first day\n" +
                               next_day + "00:00:07 written\n");

    // In a new file: the log deleted, and the first line for the new one lost.
    std::filesystem::remove(path_);
    {
      FileSizeLimit full(0);
      if (hold) {
        // The writer that keeps its file open looks at the name with this line.
        for (std::uint32_t i = 0; i < kLogCheckLines; ++i) append(midnight + 7, "lost");
      } else {
        append(midnight + 7, "lost");
      }
      ASSERT_TRUE(std::filesystem::exists(path_));
      EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    }
    append(midnight + 7, "written");
    EXPECT_EQ(read(path_), next_day + "00:00:07 written\n");
  }
}
#endif

}  // namespace
}  // namespace zivuzi::shell
