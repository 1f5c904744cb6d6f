/*
 * Joins a later launch's directory and arguments into one text, gathers its received pieces, and
 * splits it back into fields.
 */
#include "shell/single_instance.hpp"

#include <algorithm>

namespace zivuzi::shell {

std::string encode_second_launch(std::string_view cwd, std::span<const std::string> args) {
  std::string text(cwd);
  for (const std::string& arg : args) {
    text += '|';
    text += arg;
  }
  text += '\0';
  return text;
}

bool collect_second_launch(std::string& text, std::string_view piece) {
  // The min keeps this unsigned subtraction from wrapping when `text` already exceeds the bound.
  const std::size_t room = kMaxSecondLaunchBytes - std::min(text.size(), kMaxSecondLaunchBytes);
  text.append(piece.substr(0, room));
  return text.find('\0') != std::string::npos || text.size() >= kMaxSecondLaunchBytes;
}

SecondLaunch decode_second_launch(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  SecondLaunch launch;
  std::size_t bar = text.find('|');
  launch.cwd = std::string(text.substr(0, bar));
  // "/a|b|" gives the directory "/a" and the arguments "b" and "": a trailing bar still yields an
  // empty last one.
  while (bar != std::string_view::npos) {
    const std::size_t start = bar + 1;
    bar = text.find('|', start);
    launch.args.emplace_back(
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
  }
  return launch;
}

}  // namespace zivuzi::shell
