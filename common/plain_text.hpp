#pragma once
// Technical text made fit for a notification: web addresses without their queries, and a length
// that a notification shows whole, cut between words.

#include <cstddef>
#include <string>
#include <string_view>

namespace zivuzi {

// The longest technical detail a notification carries, in characters.
inline constexpr std::size_t kDetailLimit = 160;
// What ends a text that was cut.
inline constexpr std::string_view kCutMark = "\u2026";

// `text` when it has at most `limit` characters (code points); else its longest start of whole
// words that fits with kCutMark after it. A first word longer than that is cut inside.
std::string cut_at_word(std::string_view text, std::size_t limit);

// `text` with each "http://" or "https://" address in it cut before its query or fragment: the
// feed's address carries the program's version and platform, which only make it long.
std::string without_url_queries(std::string_view text);

// A notification's text: `sentence`, then on a line of its own `detail` without web address
// queries and cut to kDetailLimit; `sentence` alone when `detail` is empty.
std::string with_detail(std::string_view sentence, std::string_view detail);

}  // namespace zivuzi
