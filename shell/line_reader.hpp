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

// Reads into the buffer and returns the number of bytes read, 0 at the end of the stream.
using StreamReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Reads `read` until its end, calling `on_line` with each line: the bytes up to and including a
// 0x0A (a carriage return before it stays). A last piece without 0x0A is handed over when the
// stream ends. A read error hands over the piece read so far, then calls `on_error` once with the
// error's text and stops.
void read_lines(const StreamReader& read, const std::function<void(std::string)>& on_line,
                const std::function<void(std::string)>& on_error);

}  // namespace zivuzi::shell
