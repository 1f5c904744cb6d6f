#include <thread>

#include "shell/child_process.hpp"

namespace zivuzi::shell {
namespace {

// With a queue of one event, the reader and the writer hand over every line. Blocking on the
// condition variable at each handover costs two sleeps and two wake-ups per line; most of the
// time the other side is only a few microseconds from being done, so each side first waits a
// short while without sleeping.
constexpr int kSpinRounds = 200;

template <class Ready>
void spin_until(Ready ready) {
  for (int i = 0; i < kSpinRounds && !ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

}  // namespace

EventQueue::EventQueue(std::size_t capacity, std::size_t producers)
    : capacity_(capacity == 0 ? 1 : capacity), producers_(producers) {
  closed_.store(producers_ == 0);
}

void EventQueue::push(ServerEvent event) {
  spin_until([&] { return size_.load(std::memory_order_acquire) < capacity_; });
  std::unique_lock lock(mutex_);
  while (items_.size() >= capacity_) {
    ++pushers_waiting_;
    not_full_.wait(lock);
    --pushers_waiting_;
  }
  items_.push_back(std::move(event));
  size_.store(items_.size(), std::memory_order_release);
  const bool wake = poppers_waiting_ > 0;
  lock.unlock();
  if (wake) not_empty_.notify_one();
}

void EventQueue::producer_done() {
  std::unique_lock lock(mutex_);
  if (producers_ > 0) --producers_;
  const bool closed = producers_ == 0;
  if (closed) closed_.store(true, std::memory_order_release);
  lock.unlock();
  if (closed) not_empty_.notify_all();
}

std::optional<ServerEvent> EventQueue::pop() {
  spin_until([&] {
    return size_.load(std::memory_order_acquire) > 0 || closed_.load(std::memory_order_acquire);
  });
  std::unique_lock lock(mutex_);
  while (items_.empty() && producers_ > 0) {
    ++poppers_waiting_;
    not_empty_.wait(lock);
    --poppers_waiting_;
  }
  if (items_.empty()) return std::nullopt;
  ServerEvent event = std::move(items_.front());
  items_.pop_front();
  size_.store(items_.size(), std::memory_order_release);
  const bool wake = pushers_waiting_ > 0;
  lock.unlock();
  if (wake) not_full_.notify_one();
  return event;
}

}  // namespace zivuzi::shell
