/*
 * Supplies the parts of an HTTP client that need no network code of their own: header lookup,
 * header parsing, collecting a body and the wording of messages. Headers enter a list by two
 * routes: add_header_line takes one line at a time and keeps its state only in the list passed to
 * it, while parse_raw_headers takes a whole block at once. Both keep names as spelled and repeated
 * fields as separate entries in order of arrival, which is why the lookup ignores case and has to
 * choose among duplicates.
 */
#include "shell/http_client.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace zivuzi::shell {
namespace {

// Changes A to Z only and ignores the locale, so bytes outside ASCII compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal is given no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

struct ReasonEntry {
  int status;
  std::string_view phrase;
};

// The registered status codes and their standard reason phrases, sorted by code.
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view trim_header_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The first match wins when a field is repeated. The view points into this response's own header
// list, so it must not be used after the response is destroyed or its headers change.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Built on the streaming get(): each piece is appended to one string in the order it comes. On
// failure only the error is returned, and whatever part of the body had arrived is discarded.
Result<std::pair<HttpResponse, std::string>> HttpClient::get_all(const std::string& url,
                                                                 const HttpHeaders& headers) {
  std::string body;
  auto response = get(
      url, headers, [](const HttpResponse&) { return true; },
      [&body](std::string_view piece) {
        body.append(piece);
        return true;
      });
  if (!response) return std::unexpected(response.error());
  return std::pair{std::move(*response), std::move(body)};
}

std::string stall_message(std::chrono::milliseconds stall) {
  const long long ms = stall.count();
  // Whole seconds read as seconds: 1000 gives "1 second" and 30000 gives "30 seconds", while 1500
  // stays "1500 milliseconds".
  if (ms % 1000 == 0) {
    return format("no data received for {} second{}", ms / 1000, ms == 1000 ? "" : "s");
  }
  return format("no data received for {} milliseconds", ms);
}

std::string_view reason_phrase(int status) {
  // The binary search needs the table sorted by code. It stops at the first entry not below the
  // status, so 306 lands on 307 and the equality test after it is what rejects the match.
  auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                             [](const ReasonEntry& e, int s) { return e.status < s; });
  if (it != std::end(kReasons) && it->status == status) return it->phrase;
  return "<unknown status code>";
}

void add_header_line(HttpHeaders& headers, std::string_view line) {
  if (line.empty()) return;
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx answer).
    headers.clear();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A continuation that holds only blanks adds nothing, so no value ends in a blank.
    const std::string_view more = trim_header_text(line);
    // A continuation ahead of any header has nothing to join, and back() on an empty list would be
    // undefined.
    if (!headers.empty() && !more.empty()) {
      auto& value = headers.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const auto colon = line.find(':');
  // Also drops the bare line break that ends a header block.
  if (colon == std::string_view::npos) return;
  // Only the first colon separates, so "Host: a:80" gives the value "a:80".
  headers.emplace_back(std::string(trim_header_text(line.substr(0, colon))),
                       std::string(trim_header_text(line.substr(colon + 1))));
}

HttpHeaders parse_raw_headers(std::string_view text) {
  HttpHeaders headers;
  std::size_t start = text.find("\r\n");  // skips the status line
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // After a last line without a line break, end is npos, and this assignment ends the loop.
    start = end;
  }
  return headers;
}

// A request that starts on https may only be redirected to https; one that starts on http may move
// to either. The scheme is compared without regard to case, so "HTTPS:" counts as secure too.
std::string_view redirect_protocols(std::string_view url) {
  const bool secure = url.size() >= 6 && equals_ignoring_case(url.substr(0, 6), "https:");
  return secure ? "https" : "http,https";
}

}  // namespace zivuzi::shell
