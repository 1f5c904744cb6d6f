#include "update/update_cycle.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "config/data_files.hpp"
#include "shell/shared_log.hpp"
#include "update/rollout.hpp"

namespace zivuzi::update {

std::string update_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  std::string line = log_time(now);
  line += ' ';
  line += kUpdaterTag;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

namespace {

class Cycle {
 public:
  explicit Cycle(const UpdateCycleDeps& deps)
      : deps_(deps),
        log_path_(deps.data_dir / config::kLogFileName),
        trigger_path_(deps.data_dir / config::kUpdateTriggerFileName) {}

  void run() {
    CheckReason reason = CheckReason::kOnDemand;
    if (deps_.checks_on_its_own) {
      if (!deps_.sleep(kStartDelay)) return;
      if (!take_request()) reason = CheckReason::kStart;
    } else {
      // Nothing due: the first check is the first request.
      auto asked = idle();
      if (!asked) return;
      reason = *asked;
    }
    for (;;) {
      Next next = check(reason);
      if (!deps_.checks_on_its_own && next != Next::kStop) next = Next::kOnlyOnDemand;
      switch (next) {
        case Next::kStop:
          return;
        case Next::kOnlyOnDemand:
          next_check_.reset();
          break;
        case Next::kAfterInterval:
          next_check_ = deps_.since_boot() + kCheckInterval + deps_.check_offset;
          break;
        case Next::kAfterRetry:
          next_check_ = deps_.since_boot() + kRetryInterval + deps_.check_offset;
          break;
        case Next::kAfterFeedWait:
          // The feed named the time itself: it is not spread further.
          next_check_ = deps_.since_boot() + feed_wait_;
          break;
      }
      auto next_reason = idle();
      if (!next_reason) return;
      reason = *next_reason;
    }
  }

 private:
  enum class Next { kStop, kOnlyOnDemand, kAfterInterval, kAfterRetry, kAfterFeedWait };

  void log(std::string_view message) const {
    const auto when = deps_.now();
    deps_.files.append(log_path_, when, update_log_line(when, message));
  }

  void report(CycleOutcome outcome, CheckReason reason, std::string detail,
              ErrorKind error_kind = ErrorKind::kOther) const {
    if (deps_.on_outcome) {
      deps_.on_outcome(CycleReport{outcome, reason, std::move(detail), error_kind});
    }
  }

  bool take_request() const { return deps_.take_check_request && deps_.take_check_request(); }

  // One check, and when it finds an update the wait for the go-ahead and the installation.
  Next check(CheckReason reason) {
    log(format(kCheckingMessage, deps_.current_version));
    // A go-ahead given before this check, including the click that asked for it, is not an
    // approval of what it finds.
    deps_.files.remove(trigger_path_);

    auto updater = deps_.obtain_updater();
    // A request made while the check ran is answered by it rather than starting another.
    if (take_request()) reason = CheckReason::kOnDemand;
    if (!updater) {
      log(format(kUnavailableMessage, updater.error().message));
      report(CycleOutcome::kUpdaterUnavailable, reason, updater.error().message);
      // Its settings are compiled in: it cannot come about by waiting.
      return Next::kOnlyOnDemand;
    }
    CheckResult found = (*updater)();
    if (take_request()) reason = CheckReason::kOnDemand;
    if (!found) {
      log(format(kCheckFailedMessage, found.error().message));
      report(CycleOutcome::kCheckFailed, reason, found.error().message, found.error().kind);
      if (auto asked = deps_.feed_wait ? deps_.feed_wait() : std::nullopt) {
        feed_wait_ = bounded_feed_wait(*asked);
        log(format(kFeedAsksToWaitMessage, wait_text(*asked), wait_text(feed_wait_)));
        return Next::kAfterFeedWait;
      }
      return Next::kAfterRetry;
    }
    if (!found->has_value()) {
      log(kUpToDateMessage);
      report(CycleOutcome::kUpToDate, reason, {});
      return Next::kAfterInterval;
    }
    UpdateDescription update = std::move(**found);
    if (reason != CheckReason::kOnDemand && !offered_here(update)) {
      // Not this installation's turn yet: as if up to date, until the share grows or the user
      // asks.
      log(format(kHeldBackMessage, update.version, update.rollout_percent));
      report(CycleOutcome::kUpToDate, reason, {});
      return Next::kAfterInterval;
    }
    log(format(kAvailableMessage, deps_.current_version, update.version));
    if (deps_.updated_by_package_manager) {
      log(format(kPackageManagerMessage, update.version));
      report(CycleOutcome::kUpdateByPackageManager, reason, update.version);
      return Next::kAfterInterval;
    }
    if (!deps_.installs_updates) {
      log(format(kHeldForUsersMessage, update.version));
      report(CycleOutcome::kUpdateAvailable, reason, update.version);
      return Next::kAfterInterval;
    }
    return wait_and_install(std::move(update), reason, *updater);
  }

  // Whether the release's staged rollout has reached this installation.
  bool offered_here(const UpdateDescription& update) const {
    const double place = deps_.rollout_place ? deps_.rollout_place(update.version) : 0.0;
    return rollout_reaches(place, update.rollout_percent);
  }

  // Waits for the go-ahead for `update` and installs it; checks again first when it was found
  // more than kRecheckAge earlier.
  Next wait_and_install(UpdateDescription update, CheckReason reason,
                        const std::function<CheckResult()>& check_again) {
    std::chrono::milliseconds found_at = deps_.since_boot();
    start_waiting(update.version, reason);
    report(CycleOutcome::kUpdateAvailable, reason, update.version);
    for (;;) {
      if (!await_go_ahead(update.version)) return Next::kStop;
      deps_.files.remove(trigger_path_);
      if (deps_.since_boot() - found_at <= kRecheckAge) break;

      // The go-ahead is the user's click: what it finds is the answer to it.
      reason = CheckReason::kOnDemand;
      log(format(kRecheckingMessage, update.version));
      CheckResult again = check_again();
      if (!again) {
        // The release may be gone or replaced: nothing is installed unchecked. The update waits
        // on, and the next go-ahead checks again.
        log(format(kCheckFailedMessage, again.error().message));
        report(CycleOutcome::kCheckFailed, reason, again.error().message, again.error().kind);
        start_waiting(update.version, reason);
        continue;
      }
      if (!again->has_value()) {
        deps_.go_ahead->end_wait();
        log(format(kWithdrawnMessage, update.version));
        log(kUpToDateMessage);
        report(CycleOutcome::kWithdrawn, reason, update.version);
        return Next::kAfterInterval;
      }
      UpdateDescription current = std::move(**again);
      if (current.version == update.version) {
        // The same release: the approved one. Its description as the feed gives it now.
        update = std::move(current);
        break;
      }
      // Another release than the one the user was shown and approved: it waits for its own
      // go-ahead.
      update = std::move(current);
      found_at = deps_.since_boot();
      log(format(kAvailableMessage, deps_.current_version, update.version));
      start_waiting(update.version, reason);
      report(CycleOutcome::kUpdateAvailable, reason, update.version);
    }
    deps_.go_ahead->end_wait();
    log(kTriggeredMessage);

    if (auto installed = deps_.install(update); !installed) {
      log(format(kInstallFailedMessage, installed.error().message));
      report(CycleOutcome::kInstallFailed, reason, installed.error().message,
             installed.error().kind);
      return Next::kAfterRetry;
    }
    log(kInstalledMessage);
    deps_.restart();
    return Next::kStop;
  }

  // The moment a found update begins to wait: which clicks approve it is the go-ahead's to say
  // (update/go_ahead.hpp). A request made while the check ran was answered by it; an earlier
  // click's trigger file goes.
  void start_waiting(const std::string& version, CheckReason& reason) {
    deps_.files.remove(trigger_path_);
    if (take_request()) reason = CheckReason::kOnDemand;
    deps_.go_ahead->begin_wait(version);
    log(kWaitingMessage);
  }

  // Polls every kPollInterval until the go-ahead for `version` with its trigger file. A click on
  // the notice of another version shows the waiting one's again. False when the cycle is to
  // stop.
  bool await_go_ahead(const std::string& version) {
    for (;;) {
      if (!deps_.sleep(kPollInterval)) return false;
      // While an update waits, Check for Updates checks nothing: its request is spent here.
      (void)take_request();
      const GoAhead::Answer answer = deps_.go_ahead->take();
      if (answer.kind == GoAhead::Answer::kApproved && deps_.files.exists(trigger_path_)) {
        return true;
      }
      if (answer.kind == GoAhead::Answer::kOther) {
        log(format(kOtherNoticeMessage, answer.clicked_version, version));
        report(CycleOutcome::kUpdateAvailable, CheckReason::kOnDemand, version);
      }
    }
  }

  // Waits with no update waiting until the user asks or the next check is due; nothing when the
  // cycle is to stop.
  std::optional<CheckReason> idle() {
    for (;;) {
      if (take_request()) return CheckReason::kOnDemand;
      std::chrono::milliseconds wait = kIdleWakeInterval;
      if (next_check_) {
        const std::chrono::milliseconds now = deps_.since_boot();
        if (now >= *next_check_) return CheckReason::kPeriodic;
        wait = std::min(wait, *next_check_ - now);
      }
      if (!deps_.sleep(wait)) return std::nullopt;
    }
  }

  const UpdateCycleDeps& deps_;
  const std::filesystem::path log_path_;
  const std::filesystem::path trigger_path_;
  // On the since-boot clock; none after the updater could not be obtained.
  std::optional<std::chrono::milliseconds> next_check_;
  // The bounded wait a busy feed asked for, for kAfterFeedWait.
  std::chrono::seconds feed_wait_{0};
};

}  // namespace

void run_update_cycle(const UpdateCycleDeps& deps) { Cycle(deps).run(); }

void CheckRequests::request() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool CheckRequests::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool CheckRequests::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [this] { return pending_; });
  return true;
}

UpdateCycleFiles real_update_cycle_files() {
  UpdateCycleFiles files;
  files.exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  files.remove = [](const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
  };
  files.append = [](const std::filesystem::path& path, std::chrono::system_clock::time_point when,
                    std::string_view line) { shell::SharedLog::at(path)->append(when, line); };
  return files;
}

}  // namespace zivuzi::update
