#pragma once
// UTF-8 text from bytes of unknown quality, and Unicode-aware trimming.

#include <string>
#include <string_view>

namespace zivuzi {

// The bytes as valid UTF-8: each invalid sequence becomes one U+FFFD. Where a multi-byte sequence
// breaks off, its longest valid beginning counts as one invalid sequence; every other bad byte
// counts on its own.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode White_Space characters at its beginning and end
// (space, tab, line feed, carriage return, U+0085, U+00A0, U+2028 and the rest of that set).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace zivuzi
