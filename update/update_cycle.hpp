#pragma once
// The update cycle, started once after the server first answers: wait a little and ask the
// release feed; when a newer version exists wait for the user's go-ahead before downloading and
// installing it. The go-ahead is a Check for Updates (menu entry, or the click on the notice
// of the waiting version) made after the found update began to wait, with its trigger file
// (update/go_ahead.hpp). A click made earlier, including the one that asked for the check, only
// asked. An update found more than kRecheckAge before the go-ahead is checked again first. Without
// an update waiting it asks again every kCheckInterval (kRetryInterval after a failure), each plus
// the installation's own offset, or when a busy feed said when (Retry-After), and at once when the
// user chooses Check for Updates. A release in a staged rollout that has not reached this
// installation yet is not offered by an automatic check (update/rollout.hpp). A cycle may only
// check (the machine's service: it tells what it found and installs nothing), or check only when
// asked (a window onto that service). Every message goes as one line into the program's log.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/go_ahead.hpp"
#include "update/update_description.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kUpdaterTag = "[zivuzi-updater]";

inline constexpr std::chrono::seconds kStartDelay{5};
inline constexpr std::chrono::seconds kPollInterval{2};
// Without an update waiting: the time from one check to the next, and after a failed check (or
// a failed installation) the shorter time to the next try.
inline constexpr std::chrono::hours kCheckInterval{24};
inline constexpr std::chrono::hours kRetryInterval{1};
// The longest single wait while no update waits. Waits stop counting while the machine sleeps,
// so the cycle looks at the clock at least this often: after a resume past the time of the next
// check, that check comes within this time.
inline constexpr std::chrono::seconds kIdleWakeInterval{60};
// A waiting update found longer ago than this (on the since-boot clock) is checked again when the
// go-ahead comes, before anything is downloaded: the release may have been withdrawn or replaced
// meanwhile.
inline constexpr std::chrono::hours kRecheckAge{1};

inline constexpr std::string_view kCheckingMessage = "Checking for updates (v{})...";
inline constexpr std::string_view kUnavailableMessage = "Updater not available: {}";
inline constexpr std::string_view kUpToDateMessage = "Up to date";
inline constexpr std::string_view kAvailableMessage = "Update available: v{} \u2192 v{}";
inline constexpr std::string_view kCheckFailedMessage = "Update check failed: {}";
inline constexpr std::string_view kWaitingMessage = "Waiting for user to trigger update...";
inline constexpr std::string_view kRecheckingMessage =
    "v{} was found over an hour ago, checking again before installing it...";
inline constexpr std::string_view kWithdrawnMessage = "v{} is no longer offered, not installing it";
inline constexpr std::string_view kOtherNoticeMessage =
    "The notice of v{} was clicked while v{} waits: nothing installed, its notice shown again";
inline constexpr std::string_view kTriggeredMessage =
    "User triggered update, downloading and installing...";
inline constexpr std::string_view kInstalledMessage = "Update installed, restarting...";
inline constexpr std::string_view kInstallFailedMessage = "Failed to install update: {}";
// Instead of waiting for the go-ahead, where the system's package manager installs updates.
inline constexpr std::string_view kPackageManagerMessage =
    "The system's package manager installs v{} (apt upgrade or the software centre); Zivuzi "
    "downloads nothing";
// Instead of waiting for the go-ahead, in a cycle that only checks (the machine's service, which
// installs nothing).
inline constexpr std::string_view kHeldForUsersMessage =
    "v{} waits for a signed-in user's Check for Updates; the service installs nothing";

// One release check: no update, a newer version, or the check's error.
using CheckResult = Result<std::optional<UpdateDescription>>;

// The file operations of the cycle. Errors never stop it.
struct UpdateCycleFiles {
  // Whether the path exists; any error counts as absence.
  std::function<bool(const std::filesystem::path&)> exists;
  // Deletes the file; errors (including absence) are ignored.
  std::function<void(const std::filesystem::path&)> remove;
  // Appends `line` (line feed included, its time formed from `when`) in one write; a failure
  // drops the line.
  std::function<void(const std::filesystem::path&, std::chrono::system_clock::time_point when,
                     std::string_view line)>
      append;
};

// Why a check ran.
enum class CheckReason {
  kStart,     // the first check after the server first answered
  kOnDemand,  // the user chose Check for Updates with no update waiting, or gave the go-ahead
              // for an update found more than kRecheckAge earlier (checked again first)
  kPeriodic,  // kCheckInterval or kRetryInterval had passed
};

// How a check, or the installation of what it found, ended.
enum class CycleOutcome {
  kUpdaterUnavailable,      // detail: the updater's error
  kUpToDate,                // detail: empty
  kUpdateAvailable,         // detail: the found version; the cycle now waits for the go-ahead
                            // (a cycle that only checks: checks again later as after "up to
                            // date")
                            // (also a different version found by the check at a go-ahead, and
                            // the waiting version again, on demand, after a click on the
                            // notice of another one)
  kUpdateByPackageManager,  // detail: the found version, which the system's package manager
                            // installs; the cycle checks again later as after "up to date"
  kCheckFailed,             // detail: the check's error; after the check at a go-ahead the
                            // update stays waiting
  kInstallFailed,           // detail: the download's or installation's error
  kWithdrawn,  // detail: the waiting version, which the check made at the go-ahead no longer
               // found; nothing is installed and the cycle goes on as after "up to date"
};

struct CycleReport {
  CycleOutcome outcome;
  // kOnDemand also when the user asked while the check ran: that request is answered by it.
  CheckReason reason;
  std::string detail;
  // kCheckFailed, kInstallFailed: what kind of failure `detail` tells of.
  ErrorKind error_kind = ErrorKind::kOther;
};

struct UpdateCycleDeps {
  // The application data directory; empty when unknown (files relative to the working dir).
  std::filesystem::path data_dir;
  // The running version's text; empty when the configuration carries none.
  std::string current_version;
  // This installation's place in the staged rollout of a version, in [0, 100)
  // (update/rollout.hpp); when empty, 0 for every version.
  std::function<double(std::string_view version)> rollout_place;
  // Added to kCheckInterval and kRetryInterval: installations that started together do not come
  // back together.
  std::chrono::seconds check_offset{0};
  // The wait that the feed asked for in the last check's answer (429 or 503 with Retry-After);
  // nothing when it asked for none. May be empty.
  std::function<std::optional<std::chrono::seconds>()> feed_wait;
  // An installation that the system's package manager keeps current (config/installer_kind.hpp):
  // a found update is reported, not downloaded.
  bool updated_by_package_manager = false;
  // False: the cycle only tells what it found (the machine's service, whose updates a signed-in
  // user's program installs): a found update is reported as kUpdateAvailable and logged with
  // kHeldForUsersMessage, nothing waits for a go-ahead or is installed, and the cycle checks
  // again as after "up to date".
  bool installs_updates = true;
  // False: the cycle checks only when asked (a window onto a service that checks for the
  // machine): no check at its start and none now and then.
  bool checks_on_its_own = true;
  // Obtains the updater from its settings and returns its check, or the updater's error.
  std::function<Result<std::function<CheckResult()>>()> obtain_updater;
  // Downloads, verifies and installs; a successful hand-off normally ends the process.
  std::function<Result<void>(const UpdateDescription&)> install;
  // Asks the shell to restart the program.
  std::function<void()> restart;
  // The wall clock, for the time of the log lines.
  std::function<std::chrono::system_clock::time_point()> now;
  // A clock that never goes back and keeps counting while the machine sleeps; measures the
  // time between checks.
  std::function<std::chrono::milliseconds()> since_boot;
  // Waits; returns false when the cycle is to stop (the program is ending). May return early
  // when a check is requested.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Takes the pending request of Check for Updates: true once for any number of requests made
  // since the last take.
  std::function<bool()> take_check_request;
  // The clicks of Check for Updates and of the update notices, which tells the go-ahead for a
  // waiting update from a click made before it was shown. Required.
  std::shared_ptr<GoAhead> go_ahead;
  // Told of every outcome as it is logged; may be empty. Called on the cycle's thread.
  std::function<void(const CycleReport&)> on_outcome;
  UpdateCycleFiles files;
};

// Runs the cycle on the calling thread until `sleep` returns false or an installation returns
// without error (then it asks for the restart and returns).
void run_update_cycle(const UpdateCycleDeps& deps);

// What Check for Updates tells the cycle, and the cycle's real wait: any thread may request a
// check; a wait returns early while a request is pending.
class CheckRequests {
 public:
  void request();
  bool take();
  // Waits `duration` or until a request is pending; always true (the program never stops the
  // cycle).
  bool sleep(std::chrono::milliseconds duration);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
};

// The update log line: "HH:MM:SS [zivuzi-updater] <message>\n" in UTC.
std::string update_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// The real file operations (the log's lines go through the process's writer of the log).
UpdateCycleFiles real_update_cycle_files();

}  // namespace zivuzi::update
