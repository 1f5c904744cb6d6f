/*
 * Clicks are judged against waiting_ under the mutex, then held in approved_ or other_ until
 * take() answers and clears them.
 */
#include "update/go_ahead.hpp"

#include <utility>

namespace zivuzi::update {

void GoAhead::click(std::optional<std::string> shown_version) {
  std::lock_guard lock(mutex_);
  // With nothing waiting the click only asks for a check.
  if (!waiting_) return;
  if (!shown_version || *shown_version == *waiting_) {
    approved_ = true;
  } else {
    // Only the latest such version is kept, and an approval already given still stands.
    other_ = std::move(*shown_version);
  }
}

void GoAhead::begin_wait(std::string version) {
  std::lock_guard lock(mutex_);
  waiting_ = std::move(version);
  approved_ = false;
  other_.reset();
}

void GoAhead::end_wait() {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  approved_ = false;
  other_.reset();
}

GoAhead::Answer GoAhead::take() {
  std::lock_guard lock(mutex_);
  Answer answer;
  if (std::exchange(approved_, false)) {
    answer.kind = Answer::kApproved;
  } else if (other_) {
    answer.kind = Answer::kOther;
    answer.clicked_version = std::move(*other_);
  }
  // Cleared after an approval too, or the next take() would answer kOther for an old click.
  other_.reset();
  return answer;
}

}  // namespace zivuzi::update
