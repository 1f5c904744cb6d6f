#pragma once
// Answers on the terminal that started the program.

#include <string_view>

namespace zivuzi::shell {

// Writes `text` (UTF-8) to standard output and flushes it. On Windows, where the program has no
// console of its own, it goes to the standard output it was given (a pipe or a file) or else to
// the console of the program that started it; with neither it goes nowhere.
void print_to_console(std::string_view text);

}  // namespace zivuzi::shell
