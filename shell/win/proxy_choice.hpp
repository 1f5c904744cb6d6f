#pragma once
// Which proxy a request of the Windows HTTP client goes through, from the proxy environment
// variables. The user's Internet Settings are consulted by the client when these say nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zivuzi::shell::win {

// Looks up an environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ProxyChoice {
  enum class Kind {
    kDirect,        // no proxy at all (loopback, or excluded by no_proxy)
    kProxy,         // through `proxy`, a "host:port" text for WinHTTP
    kSystemConfig,  // the environment says nothing: ask the user's Internet Settings
  };
  Kind kind = Kind::kSystemConfig;
  std::string proxy;
  // Credentials written in the proxy address ("http://user:password@host:port"), percent-decoded;
  // given to the proxy only when it asks for them.
  std::string username;
  std::string password;
};

// Whether `host` (a name or an address, IPv6 with or without brackets) is this machine's own.
bool is_loopback_host(std::string_view host);

// The choice for a request to `scheme`://`host`. Loopback hosts never use a proxy. Otherwise the
// variables are read as the usual command-line tools read them: "http_proxy" (lower case only)
// for http, "https_proxy" or "HTTPS_PROXY" for https, then "all_proxy" or "ALL_PROXY"; hosts
// listed in "no_proxy" or "NO_PROXY" (comma-separated names, a name also covering its
// subdomains, "*" for all) go direct. A proxy address may carry "http://", credentials and a
// trailing path.
ProxyChoice choose_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env);

}  // namespace zivuzi::shell::win
