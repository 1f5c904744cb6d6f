#include "update/body_limit.hpp"

#include "common/format.hpp"
#include "update/download.hpp"

namespace zivuzi::update {

bool BodyLimit::admit_head(const shell::HttpResponse& head) {
  announced_.reset();
  if (const auto length = head.header("Content-Length")) announced_ = parse_content_length(*length);
  if (announced_ && *announced_ > max_bytes_) {
    error_ = format(kBodyTooLargeText, subject_, *announced_, max_bytes_);
    return false;
  }
  return true;
}

bool BodyLimit::admit_piece(std::size_t held, std::size_t piece) {
  if (held <= max_bytes_ && piece <= max_bytes_ - held) return true;
  error_ =
      format(kBodyGrewTooLargeText, subject_, static_cast<std::uint64_t>(held) + piece, max_bytes_);
  return false;
}

}  // namespace zivuzi::update
