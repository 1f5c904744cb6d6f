/*
 * Decodes in two passes: the first validates the symbols and finds where the padding starts, the
 * second shifts six-bit values into an accumulator and takes bytes off its top. A table built at
 * compile time serves both.
 */
#include "update/base64.hpp"

#include <array>

#include "common/format.hpp"

namespace zivuzi::update {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_table();

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // 1. Every byte before the first "=" must be a symbol, every byte from it on an "=".
  std::size_t data_length = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool in_padding = i >= data_length;
    if (byte == '=') {
      if (!in_padding) data_length = i;
      continue;
    }
    if (kDecode[byte] == kNotInAlphabet || in_padding) {
      return fail(format(kBase64InvalidSymbol, static_cast<unsigned>(byte), i));
    }
  }
  // 2. and 3.
  if (text.size() % 4 != 0) return fail(format(kBase64InvalidLength, text.size()));
  const std::size_t padding = text.size() - data_length;
  // Catches "A===", which passes the length check but has too few data bits for one byte.
  if (padding > 2) return fail(std::string(kBase64InvalidPadding));

  std::vector<std::uint8_t> out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    // For "TWE=" the values are 19, 22 and 4: after two symbols bits is 1238, giving 1238 >> 4 =
    // 77 and leaving 6; the third makes 388, giving 97 and leaving 0. "TWF=" would leave 1 and be
    // refused below.
    bits = (bits << 6) | kDecode[static_cast<unsigned char>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // 4. Two or four bits are left over after a padded group; they must be zero.
  if (bits != 0) {
    // Cannot wrap: leftover bits mean that at least one symbol was read.
    const std::size_t last = data_length - 1;
    return fail(format(kBase64InvalidLastSymbol,
                       static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  return out;
}

}  // namespace zivuzi::update
