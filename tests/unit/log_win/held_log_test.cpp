// The log's rotation on Windows while another process holds the file without sharing its
// deletion, as some editors and viewers do: this test program starts itself as that process.
// With ZIVUZI_LOG_HOLDER set to a file it opens the file sharing reading and writing only, prints
// "held", and lets go of it when its standard input ends ("let go").

// clang-format off
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "shell/child_process.hpp"
#include "shell/paths.hpp"
#include "shell/shared_log.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Runs before the tests when this program was started as the holder.
const bool kHolder = [] {
  const char* file = std::getenv("ZIVUZI_LOG_HOLDER");
  if (file == nullptr) return false;
  _setmode(_fileno(stdout), _O_BINARY);
  HANDLE held =
      CreateFileW(win::widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    say("cannot open\n");
    ExitProcess(2);
  }
  say("held\n");
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) &&
         read > 0) {
  }
  CloseHandle(held);
  say("let go\n");
  ExitProcess(0);
}();

// The lines of one file of the log after the date line that begins it.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << path;
  if (!lines.empty()) {
    EXPECT_EQ(lines.front(), "00:00:00 [zivuzi-shell] 1970-01-01 (UTC)") << path;
    lines.erase(lines.begin());
  }
  return lines;
}

// The next standard-output line of the holder, or nothing once it has ended.
std::optional<std::string> next_line(EventQueue& events) {
  while (auto event = events.pop()) {
    if (const auto* line = std::get_if<StdoutLine>(&*event)) return line->bytes;
  }
  return std::nullopt;
}

TEST(HeldLog, ARotationRefusedWhileAnotherProcessHoldsTheFileComesOnceItLetsGo) {
  const auto dir = std::filesystem::temp_directory_path() / "zivuzi-held-log";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "zivuzi.log";
  constexpr std::size_t kLineBytes = 32;
  LogLimits limits;
  limits.rotate_bytes = 10 * kLineBytes;
  limits.retry_lines = 5;
  limits.retry_interval = std::chrono::hours(1);  // only the count of lines brings the retry
  const auto log = SharedLog::at(path);
  log->set_limits(limits);
  const auto when = std::chrono::system_clock::time_point{};
  std::vector<std::string> written;
  const auto write = [&](int n) {
    char text[kLineBytes + 1];
    std::snprintf(text, sizeof text, "00:00:00 line %017d\n", n);
    written.emplace_back(text, kLineBytes - 1);
    log->append(when, text);
  };
  int n = 0;
  while (n < 3) write(n++);

  auto holder =
      spawn_child({executable_path().value(), {{"ZIVUZI_LOG_HOLDER", path_to_text(path)}}});
  ASSERT_TRUE(holder.has_value()) << holder.error().message;
  ASSERT_EQ(next_line(*holder->events), "held\n");

  // Well past the limit: every try is refused, and the lines go on in the same file.
  while (n < 30) write(n++);
  EXPECT_FALSE(std::filesystem::exists(old_log_path(path, 1)));
  EXPECT_EQ(lines_of(path), written);

  holder->child->request_stop();
  ASSERT_EQ(next_line(*holder->events), "let go\n");
  (void)holder->child->wait_until_gone(std::chrono::seconds(30));
  const std::size_t before_retry = written.size();
  // The next try comes within the retry's count of lines.
  while (n < 30 + static_cast<int>(limits.retry_lines)) write(n++);
  ASSERT_TRUE(std::filesystem::exists(old_log_path(path, 1)));
  auto all = lines_of(old_log_path(path, 1));
  EXPECT_GE(all.size(), before_retry);
  for (auto& line : lines_of(path)) all.push_back(std::move(line));
  EXPECT_EQ(all, written);
  EXPECT_FALSE(std::filesystem::exists(old_log_path(path, 2)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::shell
