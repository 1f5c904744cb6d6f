/*
 * Splits an absolute URL into normalised parts, joins parts back into text, and recognises
 * loopback host names. Parsing strips the input, then takes scheme, authority, port, path, query
 * and fragment off in an order that keeps a delimiter inside a later part from being mistaken for
 * an earlier one. Normalising happens while the parts are stored, so the methods of Url just join
 * them. The default-port table serves both sides: the parser drops a port equal to it, and
 * port_or_default puts it back.
 */
#include "common/url.hpp"

#include <algorithm>
#include <charconv>

#include "common/format.hpp"

namespace zivuzi {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Percent-encodes controls, space, non-ASCII bytes and the given extra characters.
std::string encode(std::string_view in, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    // '%' is not among the characters encoded by the calls here, so existing escapes stay as they
    // are: "a b%20" becomes "a%20b%20".
    if (b <= 0x20 || b >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Non-ASCII bytes are not in the set, so an international name has to arrive in its ASCII form. A
// '%' is accepted and not decoded.
bool valid_host_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
         c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

}  // namespace

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

std::string Url::host_for_connect() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::path_and_query() const {
  std::string out = path;
  // A query that is present but empty still gives a trailing "?", which is why the field is
  // optional and not just an empty string.
  if (query) out += "?" + *query;
  return out;
}

std::string Url::to_string() const {
  // Built by appending characters: GCC 12 warns falsely about `":" + std::string` and about
  // assigning a one-character literal (-Wrestrict, its bug 105329), and the release build is to
  // print no warning.
  std::string out = scheme + "://" + host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path_and_query();
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are ignored; tabs and newlines inside are removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  Url url;
  std::size_t colon = rest.find(':');
  // The order matters: rest[0] is read only once a colon has been found after at least one
  // character, so an empty input never gets that far.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) {
    return fail("relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return fail("relative URL without a base");
    }
    url.scheme += lower(c);
  }
  rest.remove_prefix(colon + 1);
  // A host and port without a scheme ends here: "localhost:9876/" is read as scheme "localhost"
  // followed by "9876/".
  if (!rest.starts_with("//")) return fail("URL has no host: expected \"//\" after the scheme");
  rest.remove_prefix(2);

  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) {
    return fail("URLs with user names or passwords are not supported");
  }

  std::string_view host_text = authority, port_text;
  bool has_port = false;
  // An IPv6 literal contains colons itself, so the port is looked for after the closing bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
    for (char c : host_text.substr(1, host_text.size() - 2)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return fail("invalid IPv6 address");
      }
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    // Cutting at the last colon leaves earlier ones in the host, where the character check refuses
    // them: "a:b:80" fails with host "a:b".
    host_text = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
    has_port = true;
  }
  if (host_text.empty() || host_text == "[]") return fail("empty host");
  for (char c : host_text) {
    // A bracketed host was checked above; its brackets and colons would not pass valid_host_char.
    if (host_text.front() != '[' && !valid_host_char(c)) {
      return fail(
          format("invalid international domain name or character in host \"{}\"", host_text));
    }
    url.host += lower(c);
  }
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end is compared as well:
    // "80x" fails there, 65536 on the range.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
        !std::all_of(port_text.begin(), port_text.end(), is_digit)) {
      return fail("invalid port number");
    }
    // Port 80 is dropped for http but kept for https. For a scheme without a known default, port 0
    // is dropped, and port_or_default still returns 0.
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = rest, query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment goes first because it may contain a question mark: "/a#b?c" has fragment "b?c"
  // and no query.
  if (auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
    has_fragment = true;
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  std::string normalized_path(path);
  std::replace(normalized_path.begin(), normalized_path.end(), '\\', '/');
  url.path = encode(normalized_path, "\"<>`{}");
  if (url.path.empty()) url.path.push_back('/');  // not `= "/"`: see Url::to_string
  // The apostrophe is encoded in http and https queries, not in those of other schemes.
  if (has_query) {
    url.query = encode(query, url.scheme == "http" || url.scheme == "https" ? "\"<>'" : "\"<>");
  }
  if (has_fragment) url.fragment = encode(fragment, "\"<>`");
  return url;
}

// Judges the text alone, without resolving it. IPv6 loopback is accepted with and without
// brackets, so both Url::host and host_for_connect() results fit. One trailing dot is ignored, so
// "localhost." counts.
bool is_loopback_host(std::string_view host) {
  std::string h;
  for (char c : host) h += lower(c);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "[::1]" || h == "::1") return true;
  if (h.starts_with("127.")) {
    // Dotted quad 127.a.b.c, each part a decimal number up to 255.
    int parts = 1;
    // Begins after "127.", which `parts` already counts as one.
    std::size_t start = 4;
    while (true) {
      std::size_t dot = h.find('.', start);
      std::string_view part =
          std::string_view(h).substr(start, dot == std::string::npos ? dot : dot - start);
      // The earlier tests protect std::stoi, which throws on text that is no number or is too
      // large; three digits at most cannot overflow.
      if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit) ||
          std::stoi(std::string(part)) > 255) {
        return false;
      }
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts == 4;
  }
  return false;
}

}  // namespace zivuzi
