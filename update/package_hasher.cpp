#include "update/package_hasher.hpp"

#include <algorithm>

namespace zivuzi::update {

PackageHasher::PackageHasher(std::size_t step)
    : step_(std::max<std::size_t>(step, 1)), thread_([this] { run(); }) {}

PackageHasher::~PackageHasher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

template <class Change>
void PackageHasher::change_exclusively(std::vector<std::uint8_t>& buffer, Change change) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !hashing_; });
    change();
    data_ = buffer.data();
    size_ = buffer.size();
    wake = hasher_waits_ && size_ >= wake_at_;
  }
  if (wake) changed_.notify_all();
}

void PackageHasher::reserve(std::vector<std::uint8_t>& buffer, std::size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  change_exclusively(buffer, [&] { buffer.reserve(capacity); });
}

void PackageHasher::append(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (piece.size() > buffer.capacity() - buffer.size()) {
    // The buffer moves: not while the hasher reads it.
    change_exclusively(buffer, [&] { buffer.insert(buffer.end(), piece.begin(), piece.end()); });
    return;
  }
  // Room enough: the bytes below the published size stay where they are, and the hasher reads
  // no others, so the copy needs no lock.
  buffer.insert(buffer.end(), piece.begin(), piece.end());
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    size_ = buffer.size();
    wake = hasher_waits_ && size_ >= wake_at_;
  }
  // Woken once per step, not once per piece.
  if (wake) changed_.notify_all();
}

Blake2b512 PackageHasher::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return stream_.finish();
}

void PackageHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_at_ = hashed_ + step_;
    hasher_waits_ = true;
    changed_.wait(lock, [this] { return stopping_ || finishing_ || size_ >= wake_at_; });
    hasher_waits_ = false;
    if (stopping_ || (finishing_ && hashed_ == size_)) return;
    if (size_ == hashed_) continue;
    const std::uint8_t* from = data_ + hashed_;
    const std::size_t count = std::min(size_ - hashed_, step_);
    hashing_ = true;
    lock.unlock();
    stream_.update({from, count});
    lock.lock();
    hashing_ = false;
    hashed_ += count;
    // The filling thread may be waiting to move the buffer.
    changed_.notify_all();
  }
}

}  // namespace zivuzi::update
