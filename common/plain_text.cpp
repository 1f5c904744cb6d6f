/*
 * Makes technical text short enough to show beneath a sentence. with_detail first takes the
 * queries out of web addresses and then cuts the rest at a word, so a long query does not use up
 * the limit. Limits count UTF-8 characters, while cuts are made at byte positions between
 * characters.
 */
#include "common/plain_text.hpp"

#include <algorithm>

namespace zivuzi {
namespace {

// UTF-8 bytes after the first of a character have 10 as their top bits.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the first `count` characters of `text` end, in bytes.
std::size_t bytes_of_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && is_continuation(text[at])) ++at;
  }
  return at;
}

bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ')' || c == '"' || c == '\'' ||
         c == '<' || c == '>';
}

}  // namespace

std::string cut_at_word(std::string_view text, std::size_t limit) {
  if (bytes_of_characters(text, limit) == text.size()) return std::string(text);
  if (limit == 0) return {};
  // One character of the limit is kept back for the mark. "hello world" with limit 8 gives 7 here,
  // and the loop goes back to the space at 5, leaving "hello".
  const std::size_t fits = bytes_of_characters(text, limit - 1);
  std::size_t end = fits;
  // Back to the last space that the cut leaves in, unless the first word alone is too long.
  while (end > 0 && text[end] != ' ') --end;
  if (end == 0) end = fits;
  // Separators left at the end are dropped, so the mark follows a word.
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == ',' || text[end - 1] == ':' ||
                     text[end - 1] == ';')) {
    --end;
  }
  return std::string(text.substr(0, end)) + std::string(kCutMark);
}

std::string without_url_queries(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t http = text.find("http://", at);
    const std::size_t https = text.find("https://", at);
    // npos is the largest value, so min picks the address that comes first, or npos if there is
    // none.
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    while (end < text.size() && !ends_address(text[end])) ++end;
    // Punctuation after an address belongs to the sentence.
    while (end > start && std::string_view(".,:;").find(text[end - 1]) != std::string_view::npos) {
      --end;
    }
    const std::string_view address = text.substr(start, end - start);
    const std::size_t query = address.find_first_of("?#");
    out.append(text.substr(at, start - at));
    // Without a "?" or "#", query is npos and the address is kept whole.
    out.append(address.substr(0, query));
    // Punctuation taken off the address lies after end and is copied with the next stretch.
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

std::string with_detail(std::string_view sentence, std::string_view detail) {
  std::string text(sentence);
  if (detail.empty()) return text;
  text += '\n';
  text += cut_at_word(without_url_queries(detail), kDetailLimit);
  return text;
}

}  // namespace zivuzi
