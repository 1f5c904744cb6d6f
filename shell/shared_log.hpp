#pragma once
// The program's log file: one writer per file for the whole process, which every part that logs
// goes through (the server's output, the supervision's and the update cycle's own lines). Lines
// of different writers never mix inside one another, and the writer keeps the file bounded,
// dated and whole:
// - bounded: once the file has reached kLogRotateBytes it becomes the first old file
//   ("zivuzi.1.log") at the next line boundary, the older ones move up by one, the oldest beyond
//   kLogOldFiles is deleted, and a new file is started;
// - dated: every file begins with a dated line (the program's start line, or a line with the
//   date), and before the first line of a new UTC day comes a line with the new date;
// - whole: a file that someone else moved away or deleted is noticed, and the lines go on in a
//   new file at the log's name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/append_file.hpp"

namespace zivuzi::shell {

// The size at which the log is rotated, and how many old files are kept (at most about
// (kLogOldFiles + 1) * kLogRotateBytes on disk).
inline constexpr std::uint64_t kLogRotateBytes = 10 * 1024 * 1024;
inline constexpr int kLogOldFiles = 3;
// While a writer keeps the file open, how often it looks whether the log's name still leads to
// that file: after this many lines or this time, whichever comes first.
inline constexpr std::uint32_t kLogCheckLines = 256;
inline constexpr std::chrono::milliseconds kLogCheckInterval{1000};
// After a rotation failed (on Windows another program may hold the file without sharing its
// deletion), the lines go on into the same file, and the rotation is tried again after this many
// lines or this time, whichever comes first.
inline constexpr std::uint32_t kLogRetryLines = 1000;
inline constexpr std::chrono::milliseconds kLogRetryInterval{10000};

// The line before the first line of a new UTC day, after the time: the date ("2026-12-18").
inline constexpr std::string_view kDayLinePattern = "[zivuzi-shell] {} (UTC)";

// The program's line at every start, after the time: product, version, platform
// ("linux-x86_64"), installer kind ("deb"), then the date.
inline constexpr std::string_view kStartLinePattern =
    "[zivuzi-shell] {} {} ({}, {}) started on {} (UTC)";

// The whole start line for `when`, on this build's platform, line feed included.
std::string start_line(std::chrono::system_clock::time_point when, std::string_view product,
                       std::string_view version, std::string_view installer_kind);

struct LogLimits {
  std::uint64_t rotate_bytes = kLogRotateBytes;
  int old_files = kLogOldFiles;  // at least 1
  std::uint32_t check_lines = kLogCheckLines;
  std::chrono::milliseconds check_interval = kLogCheckInterval;
  std::uint32_t retry_lines = kLogRetryLines;
  std::chrono::milliseconds retry_interval = kLogRetryInterval;
};

// Old file `n` (1 the newest) of the log at `log`: "zivuzi.log" gives "zivuzi.1.log".
std::filesystem::path old_log_path(const std::filesystem::path& log, int n);

class SharedLog : public std::enable_shared_from_this<SharedLog> {
 public:
  // The process's one writer of the log at `path`, made on first use and kept for the process's
  // life; every part that names the same path gets the same writer.
  static std::shared_ptr<SharedLog> at(const std::filesystem::path& path);

  explicit SharedLog(std::filesystem::path path, LogLimits limits = {});

  // Tests use small limits; the program keeps the constants above.
  void set_limits(const LogLimits& limits);

  // Appends `line` (a whole line, its time formed from `when`, line feed included) in one write.
  // When the file is new (empty), or `when` falls on another UTC day than the last line
  // written, the day line goes first. A line that cannot be written (no file, disk full) is lost;
  // nothing is reported. The log's name is looked at before each such line: it lands in the file at
  // the name.
  void append(std::chrono::system_clock::time_point when, std::string_view line);
  // The same for a line that tells the date itself (the program's start line): no day line goes
  // before it, and later lines are dated from it.
  void append_dated(std::chrono::system_clock::time_point when, std::string_view line);

  // While a Hold lives the file stays open between lines, as for a server's output; without one,
  // each line opens the file and closes it again.
  class Hold {
   public:
    // As SharedLog::append, for a writer of many lines: the log's name is looked at only now and
    // then (kLogCheckLines, kLogCheckInterval), so that a moved or deleted log is followed
    // within a second or so at little cost.
    void append(std::chrono::system_clock::time_point when, std::string_view line);

    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class SharedLog;
    explicit Hold(std::shared_ptr<SharedLog> log) : log_(std::move(log)) {}
    std::shared_ptr<SharedLog> log_;
  };
  Hold hold();

 private:
  // Milliseconds of coarse_monotonic_time().
  using MonotonicTime = std::chrono::milliseconds;

  enum class Kind { kOccasional, kDated, kFrequent };
  void write(std::chrono::system_clock::time_point when, std::string_view line, Kind kind);
  // Makes sure a file is open at a line boundary, following the name (always, or only when a
  // check is due) and rotating as due. False when there is no file to write to.
  bool prepare(MonotonicTime now, bool always_check);
  // Whether the open file holds nothing yet: its first line needs the date before it.
  bool file_is_new() const;
  void open_file(MonotonicTime now);
  void rotate(MonotonicTime now);
  // Frees old file `n` by moving it (and those above it) up by one; the last one is deleted.
  bool make_room(int n);
  void release();

  const std::filesystem::path path_;
  std::mutex mutex_;
  LogLimits limits_;
  std::optional<AppendFile> file_;
  std::uint64_t size_ = 0;
  int holders_ = 0;
  bool open_failed_ = false;
  std::optional<std::int64_t> last_day_;  // of the last line that was written
  MonotonicTime last_check_{-kLogCheckInterval};
  std::uint32_t lines_since_check_ = 0;
  bool rotation_failed_ = false;
  MonotonicTime rotation_failed_at_{};
  std::uint32_t lines_since_failure_ = 0;
};

}  // namespace zivuzi::shell
