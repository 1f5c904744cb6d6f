#pragma once
// Hashing a package while it downloads, so an "ED" signature check needs no second pass over it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "update/minisign.hpp"

namespace zivuzi::update {

// Fills a growing buffer and computes its BLAKE2b-512 digest on a thread of its own, a short
// step behind the filling thread: on a fast link the receiving thread is busy with the transfer,
// and the other processor hashes what has just arrived while it is still in the cache.
//
// The buffer is changed only through reserve() and append() of this object, from one thread;
// a change that moves the buffer waits until the hasher is not reading it. finish() waits for
// the digest of everything appended. Destroying the hasher before finish() stops its thread.
class PackageHasher {
 public:
  // `step`: bytes the hasher takes at a time (smaller in tests, to cross many steps cheaply).
  explicit PackageHasher(std::size_t step = kStep);
  ~PackageHasher();
  PackageHasher(const PackageHasher&) = delete;
  PackageHasher& operator=(const PackageHasher&) = delete;

  // buffer.reserve(capacity), safely while the hasher may be reading.
  void reserve(std::vector<std::uint8_t>& buffer, std::size_t capacity);
  // Appends `piece` to `buffer` and hands the new bytes to the hasher.
  void append(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> piece);
  // The digest of all bytes appended. Call once, after the last append.
  Blake2b512 finish();

  // Bytes the hasher takes at a time by default: small enough to be hashed while still in the
  // cache, large enough that the hasher is woken rarely.
  static constexpr std::size_t kStep = std::size_t{256} << 10;

 private:
  void run();
  // Replaces `buffer` (which may move its bytes) while the hasher is not reading it.
  template <class Change>
  void change_exclusively(std::vector<std::uint8_t>& buffer, Change change);

  const std::size_t step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;  // the buffer's bytes, as last published
  std::size_t size_ = 0;                // bytes published
  std::size_t hashed_ = 0;              // bytes hashed
  std::size_t wake_at_ = 0;             // size at which the sleeping hasher wants to be woken
  bool hashing_ = false;                // the hasher is reading [hashed_, ...) without the lock
  bool hasher_waits_ = false;
  bool finishing_ = false;
  bool stopping_ = false;
  Blake2b512Stream stream_;
  std::thread thread_;
};

}  // namespace zivuzi::update
