#include "common/utf8.hpp"

#include <cstdint>

namespace zivuzi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Range {
  std::uint8_t low;
  std::uint8_t high;
};

// The allowed range of the second byte for a lead byte, and the sequence length; length 0 marks
// a byte that cannot start a sequence.
struct LeadInfo {
  std::size_t length;
  Range second;
};

LeadInfo lead_info(std::uint8_t b) {
  if (b < 0x80) return {1, {0, 0}};
  if (b >= 0xC2 && b <= 0xDF) return {2, {0x80, 0xBF}};
  if (b == 0xE0) return {3, {0xA0, 0xBF}};
  if (b == 0xED) return {3, {0x80, 0x9F}};
  if (b >= 0xE1 && b <= 0xEF) return {3, {0x80, 0xBF}};
  if (b == 0xF0) return {4, {0x90, 0xBF}};
  if (b >= 0xF1 && b <= 0xF3) return {4, {0x80, 0xBF}};
  if (b == 0xF4) return {4, {0x80, 0x8F}};
  return {0, {0, 0}};
}

bool in(std::uint8_t b, Range r) { return b >= r.low && b <= r.high; }

// Code point of the valid sequence of `length` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
      return (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 |
             (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of ASCII in one step; it is nearly all of a typical line.
    std::size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const LeadInfo lead = lead_info(p[i]);
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    while (good < lead.length && i + good < n) {
      const Range allowed = good == 1 ? lead.second : Range{0x80, 0xBF};
      if (!in(p[i + good], allowed)) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(bytes.substr(i, good));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t length = lead_info(p[begin]).length;
    if (length == 0 || begin + length > end || !is_white_space(code_point(p + begin, length))) {
      break;
    }
    begin += length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    const std::size_t length = lead_info(p[start]).length;
    if (length != end - start || !is_white_space(code_point(p + start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zivuzi
