/*
 * Passes events from producers to consumers under one mutex, with one condition variable for each
 * direction; each waits on its own condition and wakes the other side after unlocking.
 */
#include "shell/child_process.hpp"

namespace zivuzi::shell {

EventQueue::EventQueue(std::size_t capacity, std::size_t producers)
    : capacity_(capacity == 0 ? 1 : capacity), producers_(producers) {}

void EventQueue::push(ServerEvent event) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(event));
  lock.unlock();
  not_empty_.notify_one();
}

void EventQueue::producer_done() {
  std::unique_lock lock(mutex_);
  if (producers_ > 0) --producers_;
  const bool closed = producers_ == 0;
  lock.unlock();
  // Wakes every waiting pop(), since no later push would.
  if (closed) not_empty_.notify_all();
}

std::optional<ServerEvent> EventQueue::pop() {
  std::unique_lock lock(mutex_);
  // Items still queued are handed out even after the last producer has finished.
  not_empty_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
  if (items_.empty()) return std::nullopt;
  ServerEvent event = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return event;
}

}  // namespace zivuzi::shell
