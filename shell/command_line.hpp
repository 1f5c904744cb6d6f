#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zivuzi::shell {

// Splits the argument part of a Windows command line (everything after the program name) into
// arguments the way the Windows C runtime does:
//  - spaces and tabs outside double quotes separate arguments; a run of them counts once, and
//    leading or trailing ones make no argument;
//  - a double quote opens or closes a quoted part, which may sit inside an argument; inside a
//    quoted part two double quotes in a row give one literal double quote;
//  - 2n backslashes before a double quote give n backslashes and the quote acts as above;
//    2n + 1 backslashes before it give n backslashes and a literal double quote;
//  - backslashes not followed by a double quote are copied;
//  - "" on its own gives an empty argument; an unclosed quote runs to the end.
std::vector<std::string> split_windows_arguments(std::string_view text);

}  // namespace zivuzi::shell
