/*
 * Writes text to standard output by length and flushes at once.
 */
#include <cstdio>

#include "shell/console.hpp"

namespace zivuzi::shell {

void print_to_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zivuzi::shell
