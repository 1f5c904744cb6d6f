#pragma once
// The numbered lines that bench/soak's stand-in server floods its streams with, formed the same
// way on both sides so that the bench can tell a whole line from a broken one.

#include <cstdio>
#include <string>

namespace soak {

enum class Stream { kOut, kErr };

// "out 0000042 " or "err 0000042 ", then 48 letters that shift with the number, a two-byte
// UTF-8 letter and the number modulo 9973: about 70 bytes, no line end.
inline std::string line(Stream stream, long number) {
  char head[32];
  std::snprintf(head, sizeof head, "%s %07ld ", stream == Stream::kOut ? "out" : "err", number);
  std::string text = head;
  for (long k = 0; k < 48; ++k) text += static_cast<char>('a' + (number * 7 + k) % 26);
  text += " \xc3\xa9 ";
  text += std::to_string(number % 9973);
  return text;
}

}  // namespace soak
