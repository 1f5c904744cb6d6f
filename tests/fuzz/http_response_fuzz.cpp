// Fuzz target: the parts of HTTP response handling that are ours. The input's first byte picks
// the status code; the rest is a response head. It is read line by line as libcurl hands lines
// over (Linux) and as one CRLF text as WinHTTP gives it (Windows); the Content-Length found is
// read as the download reads it, the status gets its reason phrase, and the text is also taken
// as an address whose redirect rule is decided.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/http_client.hpp"
#include "update/body_limit.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_headers(const zivuzi::shell::HttpHeaders& headers, bool names_trimmed) {
  for (const auto& [name, value] : headers) {
    if (name.find(':') != std::string::npos) std::abort();
    if (names_trimmed && !name.empty() && (blank(name.front()) || blank(name.back()))) {
      std::abort();
    }
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) std::abort();
  }
}

// Content-Length as the download reads it, checked against the standard library's reading.
void check_length(std::string_view value) {
  const auto total = zivuzi::update::parse_content_length(value);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t expected = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const bool whole = !digits.empty() && digits.front() != '-' && error == std::errc() &&
                     end == digits.data() + digits.size();
  if (total.has_value() != whole) std::abort();
  if (total && *total != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shell = zivuzi::shell;
  if (size < 1) return 0;
  const int status = 100 + data[0] * 2;
  const std::string_view head(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string_view reason = shell::reason_phrase(status);
  if (reason.empty()) std::abort();

  shell::HttpResponse response;
  response.status = status;
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t end = head.find('\n', start);
    const std::size_t length = end == std::string_view::npos ? end : end + 1 - start;
    shell::add_header_line(response.headers, head.substr(start, length));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  check_headers(response.headers, true);
  for (const auto& [name, value] : response.headers) {
    if (!value.empty() && (value.back() == '\r' || value.back() == '\n')) std::abort();
  }
  if (const auto length = response.header("content-LENGTH")) check_length(*length);

  shell::HttpResponse windows;
  windows.status = status;
  windows.headers = shell::parse_raw_headers(head);
  check_headers(windows.headers, false);
  if (const auto length = windows.header("Content-Length")) check_length(*length);
  check_length(head);

  const std::string_view protocols = shell::redirect_protocols(head);
  std::string scheme(head.substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if ((protocols == "https") != (scheme == "https:")) std::abort();
  if (protocols != "https" && protocols != "http,https") std::abort();
  return 0;
}
