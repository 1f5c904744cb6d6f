#include <thread>

#include "shell/child_process.hpp"

namespace zivuzi::shell {

namespace {
// With room for one item, producer and consumer hand over every single line, and a side that
// sleeps and is woken each time costs two thread wake-ups per line, several times the price of
// the line's own write. So each side first yields the processor a few times, which lets the
// other side run (here or on another processor) and usually makes room or brings an item, and
// only then sleeps. Busy-waiting without yielding measured worse on a loaded machine.
constexpr int kYieldRounds = 64;

template <class Ready>
void spin_until(Ready ready) {
  for (int i = 0; i < kYieldRounds && !ready(); ++i) std::this_thread::yield();
}
}  // namespace

EventQueue::EventQueue(std::size_t capacity, std::size_t producers)
    : capacity_(capacity == 0 ? 1 : capacity), producers_(producers), producers_left_(producers) {}

void EventQueue::push(ServerEvent event) {
  spin_until([&] { return size_.load(std::memory_order_acquire) < capacity_; });
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(event));
  size_.store(items_.size(), std::memory_order_release);
  lock.unlock();
  not_empty_.notify_one();
}

void EventQueue::producer_done() {
  std::unique_lock lock(mutex_);
  if (producers_ > 0) --producers_;
  producers_left_.store(producers_, std::memory_order_release);
  const bool closed = producers_ == 0;
  lock.unlock();
  if (closed) not_empty_.notify_all();
}

std::optional<ServerEvent> EventQueue::pop() {
  spin_until([&] {
    return size_.load(std::memory_order_acquire) > 0 ||
           producers_left_.load(std::memory_order_acquire) == 0;
  });
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
  if (items_.empty()) return std::nullopt;
  ServerEvent event = std::move(items_.front());
  items_.pop_front();
  size_.store(items_.size(), std::memory_order_release);
  lock.unlock();
  not_full_.notify_one();
  return event;
}

}  // namespace zivuzi::shell
