/*
 * Table-driven checks of how a request's scheme, host and proxy variables lead to a proxy, a
 * direct connection or the system's Internet Settings. The variables reach `choose_proxy` through
 * a lookup callback built from each row, so the tests neither read nor change the process
 * environment. A second table covers splitting credentials from the proxy address, and the last
 * test checks the loopback rule by itself, which the first table also exercises through
 * `choose_proxy`.
 */
#include "shell/win/proxy_choice.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zivuzi::shell::win {
namespace {

using Kind = ProxyChoice::Kind;

TEST(ProxyChoice, FollowsTheProxyVariables) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    Kind kind;
    const char* proxy;
  } cases[] = {
      {"nothing set: Internet Settings", {}, "https", "example.com", Kind::kSystemConfig, ""},
      {"https_proxy for https",
       {{"https_proxy", "http://p:3128/"}},
       "https",
       "example.com",
       Kind::kProxy,
       "p:3128"},
      {"HTTPS_PROXY too",
       {{"HTTPS_PROXY", "p:8080"}},
       "https",
       "example.com",
       Kind::kProxy,
       "p:8080"},
      {"lower case first",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}},
       "https",
       "x.org",
       Kind::kProxy,
       "a:1"},
      {"http_proxy for http", {{"http_proxy", "p:1"}}, "http", "example.com", Kind::kProxy, "p:1"},
      {"HTTP_PROXY is not read",
       {{"HTTP_PROXY", "p:1"}},
       "http",
       "example.com",
       Kind::kSystemConfig,
       ""},
      {"all_proxy as fallback",
       {{"all_proxy", "http://u:pw@p:9/x"}},
       "https",
       "example.com",
       Kind::kProxy,
       "p:9"},
      {"http_proxy not for https",
       {{"http_proxy", "p:1"}},
       "https",
       "example.com",
       Kind::kSystemConfig,
       ""},
      {"empty value ignored",
       {{"https_proxy", "  "}},
       "https",
       "example.com",
       Kind::kSystemConfig,
       ""},
      {"no_proxy names the host",
       {{"https_proxy", "p:1"}, {"no_proxy", "a.org, example.com"}},
       "https",
       "example.com",
       Kind::kDirect,
       ""},
      {"no_proxy covers subdomains",
       {{"https_proxy", "p:1"}, {"NO_PROXY", ".example.com"}},
       "https",
       "www.Example.com",
       Kind::kDirect,
       ""},
      {"no_proxy is not a suffix match",
       {{"https_proxy", "p:1"}, {"no_proxy", "ample.com"}},
       "https",
       "example.com",
       Kind::kProxy,
       "p:1"},
      {"no_proxy star",
       {{"https_proxy", "p:1"}, {"no_proxy", "*"}},
       "https",
       "example.com",
       Kind::kDirect,
       ""},
      {"no_proxy without a proxy: direct",
       {{"no_proxy", "example.com"}},
       "https",
       "example.com",
       Kind::kDirect,
       ""},
      {"localhost never", {{"https_proxy", "p:1"}}, "https", "localhost", Kind::kDirect, ""},
      {"127.0.0.1 never", {{"http_proxy", "p:1"}}, "http", "127.0.0.1", Kind::kDirect, ""},
      {"::1 never", {{"all_proxy", "p:1"}}, "http", "[::1]", Kind::kDirect, ""},
      {"loopback skips Internet Settings too", {}, "http", "127.0.0.1", Kind::kDirect, ""},
  };
  for (const auto& c : cases) {
    // Names are matched with exact case, unlike Windows' own environment, so a row can set
    // `https_proxy` and `HTTPS_PROXY` to different values. A blank value is handed over as it is,
    // which leaves ignoring it to `choose_proxy`.
    const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    const ProxyChoice choice = choose_proxy(c.scheme, c.host, lookup);
    EXPECT_EQ(choice.kind, c.kind) << c.what;
    EXPECT_EQ(choice.proxy, c.proxy) << c.what;
  }
}

TEST(ProxyChoice, TakesCredentialsOutOfTheProxyAddress) {
  const struct {
    const char* address;
    const char* proxy;
    // Expected after percent-decoding: "d%5Cann" becomes `d\ann`. A "%" that begins no complete
    // escape stays, as in "100%".
    const char* username;
    // Empty both for "ann@" and for "ann:@", so the result does not tell a missing password from
    // an empty one.
    const char* password;
  } cases[] = {
      {"http://p:3128/", "p:3128", "", ""},
      {"http://ann:secret@p:3128/", "p:3128", "ann", "secret"},
      {"ann:secret@p:3128", "p:3128", "ann", "secret"},
      {"http://ann@p:1", "p:1", "ann", ""},
      {"http://ann:@p:1", "p:1", "ann", ""},
      // Reserved characters come percent-encoded; the last "@" ends the credentials.
      {"http://d%5Cann:p%40ss%3Aw%25rd@p:1", "p:1", "d\\ann", "p@ss:w%rd"},
      {"http://ann:p@ss@p:1", "p:1", "ann", "p@ss"},
      {"http://ann:100%@p:1", "p:1", "ann", "100%"},
  };
  for (const auto& c : cases) {
    const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      // Other names, `no_proxy` among them, count as unset, so each row must end in `kProxy`.
      if (name == "https_proxy") return c.address;
      return std::nullopt;
    };
    const ProxyChoice choice = choose_proxy("https", "example.com", lookup);
    EXPECT_EQ(choice.kind, Kind::kProxy) << c.address;
    EXPECT_EQ(choice.proxy, c.proxy) << c.address;
    EXPECT_EQ(choice.username, c.username) << c.address;
    EXPECT_EQ(choice.password, c.password) << c.address;
  }
}

TEST(ProxyChoice, KnowsLoopbackHosts) {
  for (const char* host :
       {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses that a plain prefix test would let through: "1270.0.0.1" starts with "127", and
  // "127.0.0.1000" has a last part above 255.
  for (const char* host : {"localhost.example.com", "128.0.0.1", "127.0.0", "127.0.0.1.5",
                           "1270.0.0.1", "127.0.0.1000", "example.com", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace zivuzi::shell::win
