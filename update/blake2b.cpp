/*
 * Hashes a message in 128-byte blocks: update() gathers pieces in pending_, compress() mixes a
 * block into h_, and finish() pads the held-back rest, compresses it as the last block and writes
 * h_ out. The byte counter is part of the mixing, so it has to be advanced before each compress()
 * call.
 */
#include "update/blake2b.hpp"

#include <bit>
#include <cstring>

namespace zivuzi::update {
namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The message word order of each of the twelve rounds.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Message words are little-endian by definition. The memcpy matters because update() also
// compresses straight from the caller's data, which may have any alignment.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// The mixing step on one column or diagonal. Written out, with the round number a constant, so
// that the compiler keeps the sixteen working words in registers.
#define ZIVUZI_B2B_G(r, i, a, b, c, d)     \
  do {                                     \
    a = a + b + m[kSigma[r][2 * (i)]];     \
    d = std::rotr(d ^ a, 32);              \
    c = c + d;                             \
    b = std::rotr(b ^ c, 24);              \
    a = a + b + m[kSigma[r][2 * (i) + 1]]; \
    d = std::rotr(d ^ a, 16);              \
    c = c + d;                             \
    b = std::rotr(b ^ c, 63);              \
  } while (false)

// Calls 0 to 3 mix the columns of the 4x4 working state and calls 4 to 7 its diagonals. Together
// they use each of the sixteen message words once, in the order of row r. The macros rely on
// compress() having locals named m and v0 to v15.
#define ZIVUZI_B2B_ROUND(r)               \
  do {                                    \
    ZIVUZI_B2B_G(r, 0, v0, v4, v8, v12);  \
    ZIVUZI_B2B_G(r, 1, v1, v5, v9, v13);  \
    ZIVUZI_B2B_G(r, 2, v2, v6, v10, v14); \
    ZIVUZI_B2B_G(r, 3, v3, v7, v11, v15); \
    ZIVUZI_B2B_G(r, 4, v0, v5, v10, v15); \
    ZIVUZI_B2B_G(r, 5, v1, v6, v11, v12); \
    ZIVUZI_B2B_G(r, 6, v2, v7, v8, v13);  \
    ZIVUZI_B2B_G(r, 7, v3, v4, v9, v14);  \
  } while (false)

}  // namespace

// The digest length is part of the starting state: the value xored in is 0x01010040.
Blake2b512Stream::Blake2b512Stream() : h_(kIv) {
  // Parameter block: digest length 64, no key, fan-out 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ 64;
}

// Expects the counter to include this block's message bytes already, but not any padding.
void Blake2b512Stream::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
  std::uint64_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3];
  std::uint64_t v4 = h_[4], v5 = h_[5], v6 = h_[6], v7 = h_[7];
  std::uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  std::uint64_t v12 = kIv[4] ^ count_low_, v13 = kIv[5] ^ count_high_;
  // Inverting this word is what sets the last block apart; a block compressed with the wrong flag
  // changes the digest.
  std::uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];
  ZIVUZI_B2B_ROUND(0);
  ZIVUZI_B2B_ROUND(1);
  ZIVUZI_B2B_ROUND(2);
  ZIVUZI_B2B_ROUND(3);
  ZIVUZI_B2B_ROUND(4);
  ZIVUZI_B2B_ROUND(5);
  ZIVUZI_B2B_ROUND(6);
  ZIVUZI_B2B_ROUND(7);
  ZIVUZI_B2B_ROUND(8);
  ZIVUZI_B2B_ROUND(9);
  ZIVUZI_B2B_ROUND(10);
  ZIVUZI_B2B_ROUND(11);
  // Both halves of the working state are folded into the old value, so each block's result depends
  // on all blocks before it.
  h_[0] ^= v0 ^ v8;
  h_[1] ^= v1 ^ v9;
  h_[2] ^= v2 ^ v10;
  h_[3] ^= v3 ^ v11;
  h_[4] ^= v4 ^ v12;
  h_[5] ^= v5 ^ v13;
  h_[6] ^= v6 ^ v14;
  h_[7] ^= v7 ^ v15;
}

#undef ZIVUZI_B2B_ROUND
#undef ZIVUZI_B2B_G

namespace {

// Counts `n` more bytes into the 128-bit byte counter.
void count_bytes(std::uint64_t& low, std::uint64_t& high, std::uint64_t n) {
  // An unsigned sum that wrapped is smaller than what was added: 2^64 - 64 plus 128 gives 64, so
  // the carry goes into high.
  low += n;
  if (low < n) ++high;
}

}  // namespace

void Blake2b512Stream::update(std::span<const std::uint8_t> piece) {
  const std::uint8_t* in = piece.data();
  std::size_t left = piece.size();
  // Also keeps the null pointer an empty span may hold away from memcpy.
  if (left == 0) return;
  // A full block is compressed only once more bytes follow it: the last block of the message
  // is compressed differently, in finish().
  if (pending_size_ + left <= kBlockBytes) {
    std::memcpy(pending_.data() + pending_size_, in, left);
    pending_size_ += left;
    return;
  }
  // More than one block is at hand here, so topping up pending_ leaves at least one byte over.
  // With 100 bytes pending and 300 arriving, 28 complete the block, the loop compresses two more
  // from the input, and 16 are kept.
  if (pending_size_ > 0) {
    const std::size_t fill = kBlockBytes - pending_size_;
    std::memcpy(pending_.data() + pending_size_, in, fill);
    in += fill;
    left -= fill;
    count_bytes(count_low_, count_high_, kBlockBytes);
    compress(pending_.data(), false);
    pending_size_ = 0;
  }
  // Strictly greater, so that exactly 128 remaining bytes are held back as a possible last block.
  while (left > kBlockBytes) {
    count_bytes(count_low_, count_high_, kBlockBytes);
    compress(in, false);
    in += kBlockBytes;
    left -= kBlockBytes;
  }
  std::memcpy(pending_.data(), in, left);
  pending_size_ = left;
}

Blake2b512 Blake2b512Stream::finish() {
  // Counts only the real bytes, before the zeros are added. An empty message is still compressed,
  // as one zero block with a count of 0.
  count_bytes(count_low_, count_high_, pending_size_);
  std::memset(pending_.data() + pending_size_, 0, kBlockBytes - pending_size_);
  compress(pending_.data(), true);
  Blake2b512 digest{};
  for (std::size_t i = 0; i < h_.size(); ++i) store_le64(digest.data() + 8 * i, h_[i]);
  return digest;
}

Blake2b512 blake2b_512(std::span<const std::uint8_t> data) {
  Blake2b512Stream stream;
  stream.update(data);
  return stream.finish();
}

}  // namespace zivuzi::update
