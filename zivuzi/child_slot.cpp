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
  // The record (and with it our end of the server's standard input) goes outside the lock.
  return taken != nullptr;
}

}  // namespace zivuzi::server
