/*
 * Fills the "{}" places of a pattern with ready-made texts in one pass from left to right.
 */
#include "common/format.hpp"

#include <cstdio>

namespace zivuzi::detail {

std::string to_text(double value) {
  // %g keeps six significant digits: 0.1234567 gives "0.123457".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string format_list(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Doubled braces are tested before "{}", so "{{}}" gives "{}" and uses up no argument.
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      // A place without an argument left gives nothing; surplus arguments are ignored.
      if (next != args.end()) out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zivuzi::detail
