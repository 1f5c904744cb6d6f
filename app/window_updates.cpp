#include "app/window_updates.hpp"

#include <utility>

namespace zivuzi::app {

WindowUpdates::WindowUpdates(std::shared_ptr<update::UpdateNotices> notices,
                             std::function<void(const std::string& version)> give_go_ahead)
    : notices_(std::move(notices)), give_go_ahead_(std::move(give_go_ahead)) {}

void WindowUpdates::service_found(const std::optional<std::string>& found) {
  if (found == found_) return;
  found_ = found;
  if (found) {
    notices_->report(
        {update::CycleOutcome::kUpdateAvailable, update::CheckReason::kPeriodic, *found});
  } else if (!own_waiting_) {
    notices_->report({update::CycleOutcome::kUpToDate, update::CheckReason::kPeriodic, {}});
  }
}

void WindowUpdates::clicked(const std::optional<std::string>& shown) {
  if (own_waiting_) return;
  approved_ = shown ? shown : found_;
}

bool WindowUpdates::cycle_reported(const update::CycleReport& report) {
  if (report.outcome == update::CycleOutcome::kUpdateAvailable) {
    own_waiting_ = true;
    if (approved_ == report.detail) {
      approved_.reset();
      // The click came before this wait began, so it only asked; the version it approved is
      // the one that waits now.
      give_go_ahead_(report.detail);
      return true;
    }
  } else if (report.outcome != update::CycleOutcome::kCheckFailed) {
    // A failed check leaves a waiting update waiting.
    own_waiting_ = false;
  }
  approved_.reset();
  return false;
}

}  // namespace zivuzi::app
