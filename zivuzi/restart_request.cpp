#include "zivuzi/restart_request.hpp"

#include <utility>

namespace zivuzi::server {

void RestartRequest::request() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (!wake_) return;
    wake = wake_;
    ++waking_;
  }
  wake();
  std::lock_guard lock(mutex_);
  if (--waking_ == 0) woken_.notify_all();
}

bool RestartRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool RestartRequest::pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void RestartRequest::listen(std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  // The old listener may be going away: no call of it may outlive this.
  woken_.wait(lock, [this] { return waking_ == 0; });
  wake_ = std::move(wake);
}

}  // namespace zivuzi::server
