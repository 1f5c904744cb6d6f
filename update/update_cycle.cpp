#include "update/update_cycle.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "config/data_files.hpp"
#include "shell/append_file.hpp"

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
        log_path_(deps.data_dir / kLogFileName),
        trigger_path_(deps.data_dir / config::kUpdateTriggerFileName) {}

  void run() {
    if (!deps_.sleep(kStartDelay)) return;
    CheckReason reason = take_request() ? CheckReason::kOnDemand : CheckReason::kStart;
    for (;;) {
      switch (check(reason)) {
        case Next::kStop:
          return;
        case Next::kOnlyOnDemand:
          next_check_.reset();
          break;
        case Next::kAfterInterval:
          next_check_ = deps_.since_boot() + kCheckInterval;
          break;
        case Next::kAfterRetry:
          next_check_ = deps_.since_boot() + kRetryInterval;
          break;
      }
      auto next_reason = idle();
      if (!next_reason) return;
      reason = *next_reason;
    }
  }

 private:
  enum class Next { kStop, kOnlyOnDemand, kAfterInterval, kAfterRetry };

  void log(std::string_view message) const {
    deps_.files.append(log_path_, update_log_line(deps_.now(), message));
  }

  void report(CycleOutcome outcome, CheckReason reason, std::string detail) const {
    if (deps_.on_outcome) deps_.on_outcome(CycleReport{outcome, reason, std::move(detail)});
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
      report(CycleOutcome::kCheckFailed, reason, found.error().message);
      return Next::kAfterRetry;
    }
    if (!found->has_value()) {
      log(kUpToDateMessage);
      report(CycleOutcome::kUpToDate, reason, {});
      return Next::kAfterInterval;
    }
    const UpdateDescription update = std::move(**found);
    log(format(kAvailableMessage, deps_.current_version, update.version));
    if (deps_.updated_by_package_manager) {
      log(format(kPackageManagerMessage, update.version));
      report(CycleOutcome::kUpdateByPackageManager, reason, update.version);
      return Next::kAfterInterval;
    }
    log(kWaitingMessage);
    report(CycleOutcome::kUpdateAvailable, reason, update.version);

    do {
      if (!deps_.sleep(kPollInterval)) return Next::kStop;
      // While an update waits, Check for Updates means "install it", which the trigger file
      // tells; the request it also made is spent here.
      (void)take_request();
    } while (!deps_.files.exists(trigger_path_));
    deps_.files.remove(trigger_path_);
    log(kTriggeredMessage);

    if (auto installed = deps_.install(update); !installed) {
      log(format(kInstallFailedMessage, installed.error().message));
      report(CycleOutcome::kInstallFailed, reason, installed.error().message);
      return Next::kAfterRetry;
    }
    log(kInstalledMessage);
    deps_.restart();
    return Next::kStop;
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
  files.append = [](const std::filesystem::path& path, std::string_view line) {
    if (auto file = shell::AppendFile::open(path)) (void)file->write(line);
  };
  return files;
}

}  // namespace zivuzi::update
