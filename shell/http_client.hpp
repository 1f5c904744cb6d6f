#pragma once
// The HTTP client the program uses for the status probe, the release check and the package
// download. One interface, one implementation per platform (libcurl on Linux, WinHTTP on
// Windows). TLS certificate and host-name checks are always on.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::shell {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Sent as the User-Agent header; empty sends none.
  std::string user_agent;
  // Limit for the whole request, body included; absent for none.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The request fails when nothing arrives from the server for this long, while connecting,
  // waiting for the answer or reading the body; absent for no limit. A transfer that keeps
  // moving, however slowly, is never cut by it.
  std::optional<std::chrono::milliseconds> stall_timeout = std::chrono::seconds(60);
  // Redirects followed in a row before the request fails.
  long max_redirects = 10;
  // An extra trusted root certificate (PEM file) on top of the system's; empty for none.
  std::string extra_ca_file;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in the order received

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Called once with the final response's status and headers. Returning false skips the body:
// the request then ends successfully without reading it.
using HttpHeadHandler = std::function<bool(const HttpResponse&)>;
// Called for each received piece of the body. Returning false aborts the request with an error.
using HttpBodyHandler = std::function<bool(std::string_view piece)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one GET request with the given extra headers, following redirects. Connection, TLS,
  // protocol, time-limit and body errors come back as errors with the client's own message.
  virtual Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers,
                                   const HttpHeadHandler& on_head,
                                   const HttpBodyHandler& on_body) = 0;

  // GET that reads the whole body into memory.
  Result<std::pair<HttpResponse, std::string>> get_all(const std::string& url,
                                                       const HttpHeaders& headers);
};

// Makes a new client of this platform. Proxies come from the usual environment variables (and,
// on Windows, the user's Internet Settings); requests to loopback addresses never use a proxy.
std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options);

using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(const HttpClientOptions&)>;

// What a request that stalled reports: "no data received for 60 seconds".
std::string stall_message(std::chrono::milliseconds stall);

// The standard reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string_view reason_phrase(int status);

// Adds one line of a response head, as the server sent it (line end included), to `headers`:
// a status line ("HTTP/...") begins a new response and drops the headers so far; a line that
// begins with a space or tab continues the previous header's value (obsolete folding), joined by
// one space (a continuation of only blanks adds nothing); "name: value" adds a header, both parts
// without surrounding spaces and tabs and the value without its line end; any other line (the blank
// one that ends the head) adds nothing.
void add_header_line(HttpHeaders& headers, std::string_view line);

// The headers of a whole response head as one text with CRLF line ends, the status line first
// (as WinHTTP gives it): each following line that holds a colon gives a header, the name as
// written and the value without surrounding spaces and tabs; other lines add nothing.
HttpHeaders parse_raw_headers(std::string_view head);

// The schemes a request that starts at `url` may be redirected to: only "https" when it starts
// on HTTPS, so that a redirect cannot hand it to a plain-text server; else "http,https".
std::string_view redirect_protocols(std::string_view url);

}  // namespace zivuzi::shell
