#include "shell/line_reader.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zivuzi::shell {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence a byte begins, as the decoder reads it: 0 for a byte that begins
// none (ASCII counts as 1).
std::size_t sequence_length(unsigned char byte) {
  if (byte < 0x80) return 1;
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}

// Where a line that has to end without its line feed is cut: at the end of `piece`, unless a
// UTF-8 sequence that begins in its last three bytes would go past it; then before that
// sequence's first byte, so that the character arrives whole in the next line. Bytes that are not
// UTF-8 are cut anywhere: decoding the two sides gives what decoding them together gives.
std::size_t utf8_cut(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t end = piece.size();
  // The last byte that is not a continuation byte, among the last three: only a sequence that
  // begins there can reach past the end. A cut before such a byte never splits a sequence, as
  // the decoder starts afresh at every byte that is not a continuation byte.
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const unsigned char byte = p[end - back];
    if (is_continuation(byte)) continue;
    return sequence_length(byte) > back ? end - back : end;
  }
  return end;
}

}  // namespace

void read_lines(const StreamReader& read, const std::function<void(std::string)>& on_line,
                const std::function<void(std::string)>& on_error, std::size_t max_line) {
  // A cut keeps at most three bytes back, so a line of four always holds at least one.
  max_line = std::max<std::size_t>(max_line, 4);
  std::array<char, kReadBufferSize> buffer;
  // Bytes of the current line so far, always fewer than max_line.
  std::string pending;
  for (;;) {
    auto count = read(buffer);
    if (!count || *count == 0) {
      if (!pending.empty()) on_line(std::move(pending));
      if (!count) on_error(std::move(count.error().message));
      return;
    }
    std::string_view data(buffer.data(), std::min(*count, buffer.size()));
    while (!data.empty()) {
      const std::size_t room = max_line - pending.size();
      const std::size_t end = data.substr(0, room).find('\n');
      if (end != std::string_view::npos) {
        if (pending.empty()) {
          on_line(std::string(data.substr(0, end + 1)));
        } else {
          pending.append(data.substr(0, end + 1));
          on_line(std::move(pending));
          pending.clear();
        }
        data.remove_prefix(end + 1);
        continue;
      }
      if (data.size() < room) {
        pending.append(data);
        break;
      }
      // max_line bytes without a line feed: they go as a line of their own.
      pending.append(data.substr(0, room));
      data.remove_prefix(room);
      const std::size_t cut = utf8_cut(pending);
      std::string rest = pending.substr(cut);
      pending.resize(cut);
      on_line(std::move(pending));
      pending = std::move(rest);
    }
  }
}

}  // namespace zivuzi::shell
