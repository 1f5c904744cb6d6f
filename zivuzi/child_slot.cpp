#include "zivuzi/child_slot.hpp"

namespace zivuzi::server {

bool ChildSlot::store(std::unique_ptr<shell::ChildProcess>& child) {
  std::lock_guard lock(mutex_);
  if (filled_once_ || !child) return false;
  child_ = std::move(child);
  filled_once_ = true;
  return true;
}

bool ChildSlot::take_and_terminate() {
  std::unique_ptr<shell::ChildProcess> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(child_);
    if (taken) (void)taken->terminate();
  }
  // Killing is not instant: wait, outside the lock and bounded, until the server is gone, so
  // that a program that ends right after this leaves no server behind, not even for a moment
  // (and the port is free for whatever starts next). The record, with our end of the server's
  // standard input, also goes outside the lock.
  if (taken) (void)taken->wait_until_gone(kGoneWait);
  return taken != nullptr;
}

bool ChildSlot::emptied() {
  std::lock_guard lock(mutex_);
  return filled_once_ && !child_;
}

void ChildSlot::let_server_outlive_program() {
  std::lock_guard lock(mutex_);
  if (child_) (void)child_->outlive_program();
}

}  // namespace zivuzi::server
