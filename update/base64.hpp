#pragma once
// Base64 decoding (RFC 4648 standard alphabet, padding required) with exact error texts.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kBase64InvalidSymbol = "Invalid symbol {}, offset {}.";
inline constexpr std::string_view kBase64InvalidLength = "Invalid input length: {}";
inline constexpr std::string_view kBase64InvalidLastSymbol = "Invalid last symbol {}, offset {}.";
inline constexpr std::string_view kBase64InvalidPadding = "Invalid padding";

// Decodes `text`. The checks run in this order, and the first that fails decides the error:
//  1. Symbols, left to right: a byte that is neither in the alphabet nor "=", or an alphabet
//     byte that follows an "=", gives "Invalid symbol B, offset I." with B the byte's value in
//     decimal and I its zero-based offset in `text`.
//  2. Length: a text whose length is not a multiple of 4 gives "Invalid input length: N" with N
//     the length of `text` in bytes.
//  3. Padding: more than two "=" at the end gives "Invalid padding".
//  4. Canonical end: when the last group is padded, the bits of its last symbol that carry no
//     data must be zero; otherwise "Invalid last symbol B, offset I." for that symbol.
// The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace zivuzi::update
