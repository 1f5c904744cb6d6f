#include "shell/win/proxy_choice.hpp"

#include <algorithm>
#include <vector>

namespace zivuzi::shell::win {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> first_set(const EnvLookup& env,
                                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = env(name); value && !trimmed(*value).empty()) {
      return std::string(trimmed(*value));
    }
  }
  return std::nullopt;
}

bool excluded(std::string_view host, std::string_view no_proxy) {
  const std::string name = lowered(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = trimmed(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string pattern = lowered(entry);
    if (name == pattern) return true;
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "http://user:pw@proxy:8080/" -> "proxy:8080" with "user" and "pw": WinHTTP takes the host and
// port alone, and the credentials separately.
ProxyChoice proxy_from_address(std::string_view address) {
  ProxyChoice choice{ProxyChoice::Kind::kProxy, {}, {}, {}};
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = address.substr(0, at);
    const std::size_t colon = credentials.find(':');
    choice.username = percent_decoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      choice.password = percent_decoded(credentials.substr(colon + 1));
    }
    address.remove_prefix(at + 1);
  }
  choice.proxy = std::string(address);
  return choice;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name = lowered(host);
  if (name == "localhost" || name.ends_with(".localhost") || name == "::1" ||
      name == "0:0:0:0:0:0:0:1") {
    return true;
  }
  // 127.0.0.0/8, written as four decimal parts.
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  std::size_t digits = 0;
  for (char c : name) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

ProxyChoice choose_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  if (is_loopback_host(host)) return {ProxyChoice::Kind::kDirect, {}, {}, {}};
  std::optional<std::string> address;
  const std::string lower_scheme = lowered(scheme);
  // The upper-case HTTP_PROXY is left alone: web servers set it from a request header.
  if (lower_scheme == "http") {
    address = first_set(env, {"http_proxy"});
  } else if (lower_scheme == "https") {
    address = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  }
  if (!address) address = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (auto no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
      no_proxy && excluded(host, *no_proxy)) {
    return {ProxyChoice::Kind::kDirect, {}, {}, {}};
  }
  if (!address) return {ProxyChoice::Kind::kSystemConfig, {}, {}, {}};
  return proxy_from_address(*address);
}

}  // namespace zivuzi::shell::win
