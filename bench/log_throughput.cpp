// How fast the output log takes a chatty server's lines: a child prints N lines of 80 bytes;
// we measure lines per second from its start until its last line is in the log, for our output
// log writer (child-process layer, capacity-1 queue, one formatted write per line) and for a
// minimal reference in the same run (the same child's standard output read through a pipe and
// copied with one write per line into a file). Ours rotates the log at 10 MiB and keeps three
// old files, as the program does; the reference writes one file. Prints figures and the ratio;
// never fails on them.
//
//   log_throughput [lines] [rounds]      default 1000000 lines, 3 rounds

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_time.hpp"
#include "shell/append_file.hpp"
#include "shell/child_process.hpp"
#include "shell/shared_log.hpp"
#include "zivuzi/output_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path kHelper = ZIVUZI_BUILD_DIR "/test-helpers/child_helper";

std::size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
  }
  return lines;
}

// The log and its old files, oldest first.
std::vector<std::filesystem::path> log_files(const std::filesystem::path& log) {
  std::vector<std::filesystem::path> files;
  for (int n = zivuzi::shell::kLogOldFiles; n >= 1; --n) {
    files.push_back(zivuzi::shell::old_log_path(log, n));
  }
  files.push_back(log);
  return files;
}

// Whether the log and its old files keep the flood's last lines and the end, none missing: more
// than about 40 MiB of lines leave only their end, the older ones go with the oldest file.
bool kept_every_last_line(const std::filesystem::path& log, long lines) {
  std::size_t kept = 0;
  long first = -1;
  for (const auto& file : log_files(log)) {
    if (!std::filesystem::exists(file)) continue;
    if (first < 0) {
      std::ifstream in(file, std::ios::binary);
      std::string line;
      std::getline(in, line);  // "HH:MM:SS out NNNNNNNNN ..."
      first = line.size() > 22 ? std::atol(line.substr(13, 9).c_str()) : -1;
    }
    kept += count_lines(file);
  }
  return first >= 0 && static_cast<long>(kept) + first == lines + 1;
}

// Seconds for our writer, or a negative number when the run failed.
double run_ours(long lines, const std::filesystem::path& log) {
  for (const auto& file : log_files(log)) std::filesystem::remove(file);
  const auto start = Clock::now();
  auto spawned = zivuzi::shell::spawn_child(
      {kHelper, {{"ZIVUZI_HELPER_MODE", "flood"}, {"ZIVUZI_HELPER_LINES", std::to_string(lines)}}});
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message.c_str());
    return -1;
  }
  const auto log_text = log.string();
  zivuzi::server::run_output_log(log_text, *spawned->events,
                                 [] { return std::chrono::system_clock::now(); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Every line plus the end of the process.
  if (!kept_every_last_line(log, lines)) return -1;
  return seconds;
}

// Seconds for the reference copier, or a negative number when the run failed.
double run_reference(long lines, const std::filesystem::path& out_file) {
  std::filesystem::remove(out_file);
  const std::string command =
      "ZIVUZI_HELPER_MODE=flood ZIVUZI_HELPER_LINES=" + std::to_string(lines) + " '" +
      kHelper.string() + "'";
  const auto start = Clock::now();
  std::FILE* child = ::popen(command.c_str(), "r");
  const int fd = ::open(out_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (child == nullptr || fd < 0) return -1;
  std::string pending;
  char buffer[8192];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) {
    std::string_view data(buffer, n);
    for (auto end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      pending.append(data.substr(0, end + 1));
      if (::write(fd, pending.data(), pending.size()) < 0) return -1;
      pending.clear();
      data.remove_prefix(end + 1);
    }
    pending.append(data);
  }
  ::pclose(child);
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (count_lines(out_file) != static_cast<std::size_t>(lines)) return -1;
  return seconds;
}

// The file writing alone, without the child and its pipes, on this thread: `lines` log lines
// written either through the log's writer as the server's writer does (a held SharedLog: the lock,
// the look at the clock, the look at the name every kLogCheckLines lines or second, rotation) or
// straight to an AppendFile, one write per line (as before there was one writer of the log).
// Seconds, or a negative number when lines went missing.
double run_writer_only(long lines, const std::filesystem::path& log, bool shared) {
  for (const auto& file : log_files(log)) std::filesystem::remove(file);
  const std::string text = "out " + std::string(75, 'x');
  const auto start = Clock::now();
  if (shared) {
    auto held = zivuzi::shell::SharedLog::at(log)->hold();
    for (long i = 0; i < lines; ++i) {
      const auto when = std::chrono::system_clock::now();
      held.append(when, zivuzi::server::log_line(zivuzi::log_time(when), text));
    }
  } else {
    auto direct = zivuzi::shell::AppendFile::open(log);
    if (!direct) return -1;
    for (long i = 0; i < lines; ++i) {
      const auto when = std::chrono::system_clock::now();
      (void)direct->write(zivuzi::server::log_line(zivuzi::log_time(when), text));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t kept = 0;
  for (const auto& file : log_files(log)) {
    if (std::filesystem::exists(file)) kept += count_lines(file);
  }
  // Without rotation every line; with it, at least the last three old files' worth.
  if (shared ? kept == 0 : kept != static_cast<std::size_t>(lines)) return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto count = static_cast<double>(lines);
  const auto dir = std::filesystem::temp_directory_path() / "zivuzi-log-throughput";
  std::filesystem::create_directories(dir / "alone");

  double best_ours = 1e300;
  double best_reference = 1e300;
  for (int round = 1; round <= rounds; ++round) {
    const double ours = run_ours(lines, dir / "zivuzi.log");
    const double reference = run_reference(lines, dir / "reference.log");
    if (ours < 0 || reference < 0) {
      std::fprintf(stderr, "round %d: a run failed or lost lines\n", round);
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::printf("round %d: ours %.3f s (%.0f lines/s), reference %.3f s (%.0f lines/s)\n", round,
                ours, count / ours, reference, count / reference);
    best_ours = std::min(best_ours, ours);
    best_reference = std::min(best_reference, reference);
  }

  // The writer alone, alternately, so that both see the same load.
  double best_shared = 1e300;
  double best_direct = 1e300;
  for (int round = 1; round <= rounds; ++round) {
    const double shared = run_writer_only(lines, dir / "alone" / "zivuzi.log", true);
    const double direct = run_writer_only(lines, dir / "direct.log", false);
    if (shared < 0 || direct < 0) {
      std::fprintf(stderr, "round %d: the writer alone lost lines\n", round);
      std::filesystem::remove_all(dir);
      return 1;
    }
    best_shared = std::min(best_shared, shared);
    best_direct = std::min(best_direct, direct);
  }
  std::filesystem::remove_all(dir);

  const double ours_rate = count / best_ours;
  const double reference_rate = count / best_reference;
  std::printf("lines of 80 bytes: %ld, rounds: %d (best of each)\n", lines, rounds);
  std::printf("ours:      %.0f lines/s\n", ours_rate);
  std::printf("reference: %.0f lines/s\n", reference_rate);
  std::printf("ratio ours/reference: %.2f (goal: at least 0.50)\n", ours_rate / reference_rate);
  std::printf("writer alone, through the log's writer: %.0f lines/s\n", count / best_shared);
  std::printf("writer alone, one write per line:       %.0f lines/s\n", count / best_direct);
  std::printf("ratio log's writer/plain writes: %.3f\n", best_direct / best_shared);
  return 0;
}
