#pragma once
// The part of URL syntax this program needs: absolute hierarchical URLs with scheme, host,
// optional port, path, query and fragment. Parsing normalises as browsers do (lower-case scheme
// and host, default port dropped, empty path "/" for http and https, unsafe characters
// percent-encoded) so the text form is the same on every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string host;                     // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // begins with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The port to connect to: the explicit one or the scheme's default (80/443; 0 if unknown).
  std::uint16_t port_or_default() const;
  // Host as it is given to a resolver: IPv6 literals without their brackets.
  std::string host_for_connect() const;
  // Path and query as they go on an HTTP request line.
  std::string path_and_query() const;
  // The serialised URL, e.g. "http://localhost:9876/".
  std::string to_string() const;
};

// Parses an absolute URL. Errors name the problem ("relative URL without a base", "invalid
// port number", "empty host", ...).
Result<Url> parse_url(std::string_view text);

// True for hosts that name this machine: "localhost" (and its subdomains), 127.0.0.0/8, [::1].
bool is_loopback_host(std::string_view host);

}  // namespace zivuzi
