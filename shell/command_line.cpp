/*
 * Splits in one pass over the text, with the argument being built, whether one has begun, and
 * whether a quoted part is open as its whole state.
 */
#include "shell/command_line.hpp"

namespace zivuzi::shell {

std::vector<std::string> split_windows_arguments(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  // Kept apart from current being empty, so that "" still yields an empty argument.
  bool in_argument = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (i < text.size() && text[i] == '\\') ++run, ++i;
      if (i < text.size() && text[i] == '"') {
        // Three backslashes before a quote add one backslash and a literal quote; two add one
        // backslash and leave the quote to open or close a quoted part.
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current += '"';
          ++i;
        }
        // With an even run the quote is handled by the next round.
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

}  // namespace zivuzi::shell
