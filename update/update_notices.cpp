#include "update/update_notices.hpp"

#include <utility>

#include "common/format.hpp"

namespace zivuzi::update {

UpdateNotices::UpdateNotices(std::string current_version, std::function<void(UpdateNotice)> notify)
    : current_version_(std::move(current_version)), notify_(std::move(notify)) {}

void UpdateNotices::cycle_started() { cycle_started_ = true; }

void UpdateNotices::check_requested() {
  if (cycle_started_) return;
  notify_({std::string(kAnswerTitle), std::string(kNotCheckedText), false});
}

void UpdateNotices::report(const CycleReport& report) {
  const bool asked = report.reason == CheckReason::kOnDemand;
  switch (report.outcome) {
    case CycleOutcome::kUpdateAvailable:
      waiting_version_ = report.detail;
      // Found again by a check nobody asked for, it is old news; on demand it is the answer.
      if (announced_.insert(report.detail).second || asked) {
        notify_({std::string(kAvailableTitle), format(kAvailableText, report.detail), true});
      }
      return;
    case CycleOutcome::kUpdateByPackageManager:
      waiting_version_.reset();
      if (announced_.insert(report.detail).second || asked) {
        notify_({std::string(kAvailableTitle), format(kPackageManagerText, report.detail), false});
      }
      return;
    case CycleOutcome::kUpToDate:
      waiting_version_.reset();
      if (asked) {
        notify_({std::string(kAnswerTitle), format(kUpToDateText, current_version_), false});
      }
      return;
    case CycleOutcome::kWithdrawn:
      waiting_version_.reset();
      // Should it be offered again, that is news.
      announced_.erase(report.detail);
      notify_({std::string(kAnswerTitle), format(kWithdrawnText, report.detail, current_version_),
               false});
      return;
    case CycleOutcome::kUpdaterUnavailable:
    case CycleOutcome::kCheckFailed:
      if (asked) {
        notify_({std::string(kAnswerTitle), format(kCheckErrorText, report.detail), false});
      }
      return;
    case CycleOutcome::kInstallFailed:
      notify_({std::string(kFailedTitle),
               format(kInstallFailedText, waiting_version_.value_or(""), report.detail,
                      current_version_),
               false});
      waiting_version_.reset();
      return;
  }
}

}  // namespace zivuzi::update
