/*
 * Bounds a body in two stages: admit_head() judges the announced length, admit_piece() the bytes
 * as they come. An unreadable length counts as not announced, which leaves the bound to the second
 * stage.
 */
#include "update/body_limit.hpp"

#include <algorithm>
#include <limits>

#include "common/format.hpp"

namespace zivuzi::update {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  const bool printable = std::all_of(value.begin(), value.end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!printable) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t total = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so total cannot wrap: 1844674407370955161 may still take a 5,
    // giving the 64-bit maximum, but not a 6.
    if (total > (kMax - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

bool BodyLimit::admit_head(const shell::HttpResponse& head) {
  // Drops the length of an earlier response, should this head have none.
  announced_.reset();
  if (const auto length = head.header("Content-Length")) announced_ = parse_content_length(*length);
  if (announced_ && *announced_ > max_bytes_) {
    error_ = format(kBodyTooLargeText, subject_, *announced_, max_bytes_);
    return false;
  }
  return true;
}

bool BodyLimit::admit_piece(std::size_t held, std::size_t piece) {
  // Subtracting avoids a sum that could wrap, and the first test keeps the difference from going
  // below zero.
  if (held <= max_bytes_ && piece <= max_bytes_ - held) return true;
  error_ =
      format(kBodyGrewTooLargeText, subject_, static_cast<std::uint64_t>(held) + piece, max_bytes_);
  return false;
}

}  // namespace zivuzi::update
