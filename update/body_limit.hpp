#pragma once
// The bound on a response body the updater holds in memory: the update package's and the release
// manifest's. A body over its bound is refused by its announced length, before any of it is read,
// or, when the length is not announced or is exceeded, by the bytes received.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/http_client.hpp"

namespace zivuzi::update {

// "The update package is 5000 bytes, larger than the 4096 bytes this program accepts": the
// subject, then its announced length and the bound.
inline constexpr std::string_view kBodyTooLargeText =
    "The {} is {} bytes, larger than the {} bytes this program accepts";
// The same by the bytes received: those held plus the piece that passed the bound.
inline constexpr std::string_view kBodyGrewTooLargeText =
    "The {} is at least {} bytes, larger than the {} bytes this program accepts";

// The total size from a Content-Length value: only printable ASCII and tabs, read as a decimal
// number with an optional leading "+" that fits 64 unsigned bits; nothing otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

class BodyLimit {
 public:
  // `subject` names the body in the error ("update package"); it must outlive the limit.
  BodyLimit(std::string_view subject, std::size_t max_bytes)
      : subject_(subject), max_bytes_(max_bytes) {}

  // Takes the response head: the announced length (Content-Length) when there is a readable
  // one. False, with the error set, when that length passes the bound: the body is then not to be
  // read.
  bool admit_head(const shell::HttpResponse& head);
  // False, with the error set, when `piece` added to the `held` bytes passes the bound.
  bool admit_piece(std::size_t held, std::size_t piece);

  std::optional<std::uint64_t> announced() const { return announced_; }
  // The refusal's text, once a head or a piece was refused.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string_view subject_;
  std::size_t max_bytes_;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> error_;
};

}  // namespace zivuzi::update
