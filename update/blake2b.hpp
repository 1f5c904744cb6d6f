#pragma once
// BLAKE2b with a 64-byte digest and no key: the hash an "ED" signature covers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zivuzi::update {

// A BLAKE2b-512 digest, what an "ED" signature covers.
using Blake2b512 = std::array<std::uint8_t, 64>;

// BLAKE2b-512 over data handed in as pieces, so a package can be hashed while it arrives. The
// digest is that of all pieces joined, whatever their sizes.
//
// Our own code rather than the cryptography library's: the package is hashed on every update,
// and this straight, fully unrolled form runs about twice as fast as the library's on the
// processors we measured (bench/download_verify). The tests check it against the library.
class Blake2b512Stream {
 public:
  Blake2b512Stream();

  void update(std::span<const std::uint8_t> piece);
  // The digest of everything handed in so far. Call once; the stream is spent after it.
  Blake2b512 finish();

  static constexpr std::size_t kBlockBytes = 128;

 private:
  void compress(const std::uint8_t* block, bool last);

  std::array<std::uint64_t, 8> h_;
  std::uint64_t count_low_ = 0;  // bytes compressed so far, as a 128-bit number
  std::uint64_t count_high_ = 0;
  std::array<std::uint8_t, kBlockBytes> pending_{};
  std::size_t pending_size_ = 0;  // the last block is held back until more comes or finish()
};

// BLAKE2b-512 of a whole buffer.
Blake2b512 blake2b_512(std::span<const std::uint8_t> data);

}  // namespace zivuzi::update
