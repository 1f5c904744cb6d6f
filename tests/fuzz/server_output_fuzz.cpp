// Fuzz target: the server's output on its way into the log, as the output log writer forms it.
// The stream arrives in pieces of any size (chosen by the input's first bytes), is split into
// lines of at most a bound (the program's, or one of 4 to 67 bytes, so that short inputs pass
// it too), each line decoded as UTF-8 and trimmed into one log line. No byte may be lost or added
// by the split, every line but the last ends at its only line feed or was cut at most three bytes
// short of the bound, decoding the lines one by one gives what decoding the whole stream gives
// (no character is split), and every log line is valid UTF-8 with exactly one line feed, at its
// end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "shell/child_process.hpp"
#include "shell/line_reader.hpp"
#include "zivuzi/output_log.hpp"

namespace {

// Checked here without the decoder's help: well-formed UTF-8 as Unicode defines it.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char c = p[i + k];
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shell = zivuzi::shell;
  if (size < 2) return 0;
  const bool from_stderr = (data[0] & 1) != 0;
  const bool fails_at_end = (data[0] & 2) != 0;
  const std::size_t max_line = (data[0] & 4) != 0 ? shell::kMaxLineBytes : 4 + data[1] % 64;
  std::uint32_t seed = data[0] * 0x9E3779B1u ^ data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::size_t position = 0;
  const shell::StreamReader read = [&](std::span<char> buffer) -> zivuzi::Result<std::size_t> {
    if (position == stream.size()) {
      if (fails_at_end) return zivuzi::fail("Input/output error");
      return std::size_t{0};
    }
    // Mostly short pieces, sometimes a whole buffer, as pipes hand them over.
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = (seed >> 16) % 8 == 0 ? buffer.size() : 1 + (seed >> 8) % 97;
    piece = std::min({piece, buffer.size(), stream.size() - position});
    std::memcpy(buffer.data(), stream.data() + position, piece);
    position += piece;
    return piece;
  };
  std::vector<std::string> lines;
  int errors = 0;
  shell::read_lines(
      read, [&](std::string line) { lines.push_back(std::move(line)); },
      [&](std::string message) {
        if (message.empty()) std::abort();
        ++errors;
      },
      max_line);
  if (errors != (fails_at_end ? 1 : 0)) std::abort();

  std::string joined, decoded_apart;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) std::abort();
    const std::size_t feed = line.find('\n');
    const bool last = i + 1 == lines.size();
    if (feed != std::string::npos && feed != line.size() - 1) std::abort();
    if (line.size() > max_line) std::abort();
    if (feed == std::string::npos && !last && line.size() + 3 < max_line) std::abort();
    joined += line;
    decoded_apart += zivuzi::decode_utf8_lossy(line);

    shell::ServerEvent event = from_stderr ? shell::ServerEvent(shell::StderrLine{line})
                                           : shell::ServerEvent(shell::StdoutLine{line});
    const std::string text = zivuzi::server::event_text(event);
    if (!valid_utf8(text)) std::abort();
    if (zivuzi::decode_utf8_lossy(text) != text) std::abort();
    constexpr std::string_view kTime = "2026-12-16T10:00:00.000Z";
    const std::string log = zivuzi::server::log_line(kTime, text);
    if (!log.starts_with(std::string(kTime) + " ") || log.back() != '\n') std::abort();
    if (std::count(log.begin(), log.end(), '\n') != 1) std::abort();
    if (!valid_utf8(log)) std::abort();
    const std::string_view body =
        std::string_view(log).substr(kTime.size() + 1, log.size() - kTime.size() - 2);
    if (zivuzi::trim_unicode_whitespace(body) != body) std::abort();
  }
  if (joined != stream) std::abort();
  if (decoded_apart != zivuzi::decode_utf8_lossy(stream)) std::abort();
  return 0;
}
