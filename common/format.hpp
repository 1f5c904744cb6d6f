#pragma once
// A small stand-in for std::format, which GCC 12's library lacks: each "{}" in the pattern is
// replaced by the next argument's text. Arguments are strings, string views, C strings, integers
// and floating-point numbers. "{{" and "}}" stand for single braces.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zivuzi {

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::string to_text(T value) {
  return std::to_string(value);
}
inline std::string to_text(bool value) { return value ? "true" : "false"; }
std::string to_text(double value);

std::string format_list(std::string_view pattern, std::initializer_list<std::string> args);
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return detail::format_list(pattern, {detail::to_text(args)...});
}

}  // namespace zivuzi
