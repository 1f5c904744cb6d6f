#include "zivuzi/leftover.hpp"

#include <system_error>

#include "common/log_time.hpp"
#include "shell/paths.hpp"
#include "shell/shared_log.hpp"
#include "zivuzi/server_record.hpp"

namespace zivuzi::server {
namespace {

std::string describe(const shell::ProcessIdentity& server) {
  return std::to_string(server.pid) + ", " + shell::path_to_text(server.executable);
}

// Whether the running process `running` is the recorded one.
bool same_process(const shell::ProcessIdentity& running, const shell::ProcessIdentity& recorded) {
  return running.pid == recorded.pid && running.start_time == recorded.start_time &&
         shell::same_executable_path(running.executable, recorded.executable);
}

// A file that is already gone is no error, and a failed removal does not stop the launch.
void drop_record(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

Result<void> end_leftover_server(const LeftoverCheck& check) {
  const auto recorded = read_server_record(check.record_file);
  if (!recorded) {
    drop_record(check.record_file);  // unreadable: it can prove nothing
    return {};
  }
  if (!recorded->boot.empty() && !check.is_this_boot(recorded->boot)) {
    // The system has started afresh since, as far as the boot can be told: where it is told by
    // the clock, a correction of the clock makes this boot look like another. So the process
    // itself has the last word: only when it does not run as recorded (same ID, start time and
    // executable) is the record dropped unused.
    const auto running = check.identify(recorded->pid);
    if (!running || !same_process(*running, *recorded)) {
      drop_record(check.record_file);
      return {};
    }
  }
  if (!shell::same_executable_path(recorded->executable, check.server_program)) {
    // Only looked at: it is gone, or someone else by now, unless it matches in every point.
    const auto running = check.identify(recorded->pid);
    if (running && same_process(*running, *recorded)) {
      return fail("process " + describe(*recorded) + " is not started from this installation (" +
                  shell::path_to_text(check.server_program) + ")");
    }
    drop_record(check.record_file);
    return {};
  }
  auto outcome = check.end_if_same(*recorded, kLeftoverGoneWait);
  if (!outcome) {
    return fail("process " + describe(*recorded) + ": " + outcome.error().message);
  }
  drop_record(check.record_file);
  if (*outcome == shell::EndIfSameOutcome::kEnded) {
    const auto when = check.clock();
    shell::SharedLog::at(check.log_file)
        ->append(when, log_time(when) + " " + std::string(kLeftoverEndedText) +
                           describe(*recorded) + "\n");
  }
  return {};
}

}  // namespace zivuzi::server
