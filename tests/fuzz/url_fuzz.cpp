// Fuzz target: URL parsing and the filling of the update endpoint. The input holds, one per
// line, the endpoint text and the version, target, arch and installer kind to fill in (missing
// lines take the program's own values). Whatever parses must print in a form that parses back to
// the same text, must keep unsafe bytes encoded, and must keep its redirect decision; filling in
// plain values must never move the request to another scheme, host or port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "shell/http_client.hpp"
#include "update/endpoint.hpp"

namespace {

bool plain_value(std::string_view value) {
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A parsed URL's text: printable ASCII only, and reads back as itself.
void check_printed(const zivuzi::Url& url) {
  const std::string text = url.to_string();
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) std::abort();
  }
  const auto again = zivuzi::parse_url(text);
  if (!again || again->to_string() != text) std::abort();
  if ((url.scheme == "http" || url.scheme == "https") && !url.path.starts_with('/')) std::abort();
  // A request that starts on HTTPS is never let down to plain HTTP by a redirect.
  const bool secure_only = zivuzi::shell::redirect_protocols(text) == "https";
  if (secure_only != (url.scheme == "https")) std::abort();
  (void)url.port_or_default();
  (void)url.host_for_connect();
  (void)url.path_and_query();
  (void)zivuzi::is_loopback_host(url.host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find('\n', start);
    fields.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos || fields.size() == 5) break;
    start = end + 1;
  }
  const std::string_view defaults[] = {"", "1.4.0", "windows", "x86_64", "nsis"};
  for (std::size_t i = fields.size(); i < 5; ++i) fields.push_back(defaults[i]);

  const auto url = zivuzi::parse_url(fields[0]);
  if (!url) {
    if (url.error().message.empty()) std::abort();
    return 0;
  }
  check_printed(*url);

  const auto filled =
      zivuzi::update::fill_endpoint(*url, fields[1], fields[2], fields[3], fields[4]);
  if (!filled) {
    if (filled.error().message.empty()) std::abort();
    return 0;
  }
  check_printed(*filled);
  if (plain_value(fields[1]) && plain_value(fields[2]) && plain_value(fields[3]) &&
      plain_value(fields[4])) {
    if (filled->scheme != url->scheme || filled->host != url->host || filled->port != url->port) {
      std::abort();
    }
    const std::string text = url->to_string();
    if (text.find("{{") == std::string::npos && text.find("%7B%7B") == std::string::npos &&
        filled->to_string() != text) {
      std::abort();
    }
  }
  return 0;
}
