#include "shell/shared_log.hpp"

#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "shell/boot_clock.hpp"
#include "shell/platform.hpp"

namespace zivuzi::shell {

std::filesystem::path old_log_path(const std::filesystem::path& log, int n) {
  std::filesystem::path name = log.stem();
  name += ".";
  name += std::to_string(n);
  name += log.extension();
  return log.parent_path() / name;
}

std::string start_line(std::chrono::system_clock::time_point when, std::string_view product,
                       std::string_view version, std::string_view installer_kind) {
  const std::string platform = build_platform();
  return log_time(when) + " " +
         format(kStartLinePattern, product, version, platform, installer_kind, log_date(when)) +
         "\n";
}

std::shared_ptr<SharedLog> SharedLog::at(const std::filesystem::path& path) {
  // Never destroyed: writers on threads that outlive main() may still ask for it.
  struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<SharedLog>> logs;
  };
  static auto* registry = new Registry;
  std::error_code error;
  std::filesystem::path key = std::filesystem::absolute(path, error);
  if (error) key = path;
  key = key.lexically_normal();
  std::lock_guard lock(registry->mutex);
  auto& log = registry->logs[key];
  if (!log) log = std::make_shared<SharedLog>(key);
  return log;
}

SharedLog::SharedLog(std::filesystem::path path, LogLimits limits)
    : path_(std::move(path)), limits_(limits) {}

void SharedLog::set_limits(const LogLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

void SharedLog::append(std::chrono::system_clock::time_point when, std::string_view line) {
  write(when, line, Kind::kOccasional);
}

void SharedLog::append_dated(std::chrono::system_clock::time_point when, std::string_view line) {
  write(when, line, Kind::kDated);
}

void SharedLog::Hold::append(std::chrono::system_clock::time_point when, std::string_view line) {
  log_->write(when, line, Kind::kFrequent);
}

SharedLog::Hold SharedLog::hold() {
  std::lock_guard lock(mutex_);
  ++holders_;
  return Hold(shared_from_this());
}

SharedLog::Hold::~Hold() {
  if (log_) log_->release();
}

void SharedLog::release() {
  std::lock_guard lock(mutex_);
  if (--holders_ == 0) file_.reset();
}

void SharedLog::write(std::chrono::system_clock::time_point when, std::string_view line,
                      Kind kind) {
  std::lock_guard lock(mutex_);
  if (prepare(coarse_monotonic_time(), kind != Kind::kFrequent)) {
    const std::int64_t day = log_day(when);
    // A reader finds the date of any line in the nearest dated line above it in the same file:
    // the start line or a day line. So a day line comes first in every new file (after a
    // rotation, or when the log was moved away or deleted), so that each file reads on its own,
    // and whenever the day differs from the last line's, also when the clock was set back.
    const bool day_line =
        kind != Kind::kDated && (file_is_new() || (last_day_ && *last_day_ != day));
    std::string with_day;
    std::string_view bytes = line;
    if (day_line) {
      with_day = log_time(when) + " " + format(kDayLinePattern, log_date(when)) + "\n";
      with_day += line;
      bytes = with_day;
    }
    // Day line and line in one write: nothing of another process can come between them. A line
    // that did not make it into the file dated nothing: the next one tries again.
    if (file_->write(bytes)) {
      size_ += bytes.size();
      last_day_ = day;
    }
  }
  if (holders_ == 0) file_.reset();
}

bool SharedLog::file_is_new() const {
  if (size_ > 0) return false;
  // Asked only while nothing is known to be in it: another process may have written to it.
  const auto size = file_->size();
  return size && *size == 0;
}

bool SharedLog::prepare(MonotonicTime now, bool always_check) {
  ++lines_since_check_;
  ++lines_since_failure_;
  const bool check_due = always_check || lines_since_check_ >= limits_.check_lines ||
                         now - last_check_ >= limits_.check_interval;
  if (!file_) {
    // A kept-open log that could not be opened is tried again only as often as it is checked.
    if (holders_ > 0 && open_failed_ && !check_due) return false;
    open_file(now);
    if (!file_) return false;
  } else if (check_due) {
    last_check_ = now;
    lines_since_check_ = 0;
    // Moved away or deleted by someone else: go on at the name, where every other writer of
    // ours writes.
    if (!file_->is_at(path_)) {
      auto fresh = AppendFile::open(path_);
      if (!fresh) {
        // On Windows a deleted file keeps its name until its last handle is closed, and the
        // name cannot be opened meanwhile; ours may be that last one.
        file_.reset();
        fresh = AppendFile::open(path_);
        open_failed_ = !fresh;
        if (!fresh) return false;
      }
      file_ = std::move(*fresh);
    }
    // Other processes' lines count as well.
    if (auto size = file_->size()) size_ = *size;
  }
  if (size_ >= limits_.rotate_bytes &&
      (!rotation_failed_ || lines_since_failure_ >= limits_.retry_lines ||
       now - rotation_failed_at_ >= limits_.retry_interval)) {
    rotate(now);
  }
  return true;
}

void SharedLog::open_file(MonotonicTime now) {
  auto opened = AppendFile::open(path_);
  open_failed_ = !opened;
  last_check_ = now;
  lines_since_check_ = 0;
  if (!opened) return;
  file_ = std::move(*opened);
  auto size = file_->size();
  size_ = size ? *size : 0;
}

void SharedLog::rotate(MonotonicTime now) {
  // The file stays open while it is renamed (it is opened sharing deletion on Windows), so that
  // should a new one not open, the lines go on in it.
  std::error_code error;
  bool moved = make_room(1);
  if (moved) {
    std::filesystem::rename(path_, old_log_path(path_, 1), error);
    moved = !error;
  }
  if (moved) {
    if (auto fresh = AppendFile::open(path_)) {
      file_ = std::move(*fresh);
      auto size = file_->size();
      size_ = size ? *size : 0;
      rotation_failed_ = false;
      return;
    }
  }
  rotation_failed_ = true;
  rotation_failed_at_ = now;
  lines_since_failure_ = 0;
}

bool SharedLog::make_room(int n) {
  const std::filesystem::path slot = old_log_path(path_, n);
  std::error_code error;
  const bool exists = std::filesystem::exists(slot, error);
  if (error) return false;
  if (!exists) return true;
  if (n >= limits_.old_files) {
    std::filesystem::remove(slot, error);
    return !error;
  }
  if (!make_room(n + 1)) return false;
  std::filesystem::rename(slot, old_log_path(path_, n + 1), error);
  return !error;
}

}  // namespace zivuzi::shell
