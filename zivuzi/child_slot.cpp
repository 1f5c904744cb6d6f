#include "zivuzi/child_slot.hpp"

namespace zivuzi::server {

void EndLatch::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  changed_.notify_all();
}

bool EndLatch::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return set_; });
}

bool ChildSlot::store(std::unique_ptr<shell::ChildProcess>& child,
                      std::shared_ptr<EndLatch> logged) {
  std::lock_guard lock(mutex_);
  if (closed_ || child_ || !child) return false;
  child_ = std::move(child);
  logged_ = std::move(logged);
  return true;
}

void ChildSlot::drop_ended() {
  std::unique_ptr<shell::ChildProcess> dropped;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  dropped = std::move(child_);
  logged_.reset();
}

bool ChildSlot::ask_current_to_stop() {
  std::lock_guard lock(mutex_);
  if (closed_ || !child_) return false;
  child_->request_stop();
  return true;
}

bool ChildSlot::force_current() {
  std::lock_guard lock(mutex_);
  if (closed_ || !child_) return false;
  (void)child_->terminate();
  return true;
}

std::optional<bool> ChildSlot::current_listens_on(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (closed_ || !child_) return std::nullopt;
  return child_->listens_on(port);
}

bool ChildSlot::close_and_stop() {
  std::unique_ptr<shell::ChildProcess> taken;
  std::shared_ptr<EndLatch> logged;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken = std::move(child_);
    logged = std::move(logged_);
    if (taken) taken->request_stop();
  }
  if (!taken) return false;
  // A server that honours the request ends within moments, and Quit stays as quick as that. One
  // that does not is forced, and the wait after it makes sure that a program that ends right
  // after this leaves no server behind, not even for a moment.
  if (!taken->wait_until_gone(kStopGrace)) {
    (void)taken->terminate();
    (void)taken->wait_until_gone(kGoneWait);
  }
  if (logged) (void)logged->wait_for(kGoneWait);
  return true;
}

bool ChildSlot::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ChildSlot::let_server_outlive_program() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (child_) (void)child_->outlive_program();
}

}  // namespace zivuzi::server
