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

// "http://user@proxy:8080/" -> "proxy:8080": WinHTTP takes the host and port alone.
std::string proxy_host_port(std::string_view address) {
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);
  }
  return std::string(address);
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
  if (is_loopback_host(host)) return {ProxyChoice::Kind::kDirect, {}};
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
    return {ProxyChoice::Kind::kDirect, {}};
  }
  if (!address) return {ProxyChoice::Kind::kSystemConfig, {}};
  return {ProxyChoice::Kind::kProxy, proxy_host_port(*address)};
}

}  // namespace zivuzi::shell::win
