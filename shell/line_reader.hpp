#pragma once
// Splitting a child's output stream into lines, shared by the platforms' child-process layers.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace zivuzi::shell {

// Size of the buffer each output stream is read through.
inline constexpr std::size_t kReadBufferSize = 8 * 1024;

// The longest line handed over, its line feed included: 64 KiB. A server that prints without
// line feeds (progress redrawn with carriage returns) would otherwise have all of it held in
// memory until its next line feed, which may never come.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads into the buffer and returns the number of bytes read, 0 at the end of the stream.
using StreamReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Reads `read` until its end, calling `on_line` with each line: the bytes up to and including a
// 0x0A (a carriage return before it stays). A line never holds more than `max_line` bytes (at
// least 4): when that many arrive without a 0x0A, they are handed over as a line of their own,
// less the beginning of a UTF-8 sequence at their end, which would otherwise be split; the rest
// follows in the next line, and no byte is lost or repeated. A last piece without 0x0A is handed
// over when the stream ends. A read error hands over the piece read so far, then calls `on_error`
// once with the error's text and stops.
void read_lines(const StreamReader& read, const std::function<void(std::string)>& on_line,
                const std::function<void(std::string)>& on_error,
                std::size_t max_line = kMaxLineBytes);

}  // namespace zivuzi::shell
