/*
 * Keeps one action and a count of balloons announced but not yet shown; a click gets the action
 * only while the newest balloon is known to be on screen.
 */
#include "shell/balloon_clicks.hpp"

#include <utility>

namespace zivuzi::shell {

void BalloonClicks::handing_over(std::function<void()> action) {
  action_ = std::move(action);
  ++unshown_;
  on_screen_ = false;
}

void BalloonClicks::refused() {
  on_screen_ = false;
  if (unshown_ > 0) --unshown_;
  if (unshown_ == 0) action_ = nullptr;
}

void BalloonClicks::shown() {
  // Two hand-overs before one notice leave the count at 2, so the action is dropped.
  on_screen_ = unshown_ == 1;
  unshown_ = 0;
  if (!on_screen_) action_ = nullptr;
}

void BalloonClicks::gone() {
  on_screen_ = false;
  if (unshown_ == 0) action_ = nullptr;
}

std::function<void()> BalloonClicks::clicked() {
  if (!on_screen_) return nullptr;
  on_screen_ = false;
  return std::exchange(action_, nullptr);
}

void BalloonClicks::forget() { *this = BalloonClicks{}; }

}  // namespace zivuzi::shell
