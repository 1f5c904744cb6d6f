// The URL subset: normalised parsing, serialisation, errors and loopback hosts.

#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zivuzi {
namespace {

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    std::uint16_t port_or_default;
    const char* path_and_query;
    const char* serialised;
  };
  // Escaping depends on the part: "{{target}}" becomes "%7B%7Btarget%7D%7D" in a path but stays
  // literal in a query, which the update endpoint's placeholders need. A fragment shows up only in
  // the serialised form, not in path_and_query.
  const Case cases[] = {
      {"http://localhost:9876/api/auth/status", "http", "localhost", 9876, 9876, "/api/auth/status",
       "http://localhost:9876/api/auth/status"},
      {"HTTPS://Updates.Example.COM:443", "https", "updates.example.com", std::nullopt, 443, "/",
       "https://updates.example.com/"},
      {"http://h:80/", "http", "h", std::nullopt, 80, "/", "http://h/"},
      {"https://h:80/", "https", "h", 80, 80, "/", "https://h:80/"},
      {"https://h:/x", "https", "h", std::nullopt, 443, "/x", "https://h/x"},
      {"https://h/f/v1/u?target={{target}}&arch={{arch}}", "https", "h", std::nullopt, 443,
       "/f/v1/u?target={{target}}&arch={{arch}}",
       "https://h/f/v1/u?target={{target}}&arch={{arch}}"},
      {"https://h/{{target}}/x", "https", "h", std::nullopt, 443, "/%7B%7Btarget%7D%7D/x",
       "https://h/%7B%7Btarget%7D%7D/x"},
      {"https://h/a b?c d#e f", "https", "h", std::nullopt, 443, "/a%20b?c%20d",
       "https://h/a%20b?c%20d#e%20f"},
      {"https://h/\xC3\xA9?\xC3\xA9", "https", "h", std::nullopt, 443, "/%C3%A9?%C3%A9",
       "https://h/%C3%A9?%C3%A9"},
      {"https://h/a\\b", "https", "h", std::nullopt, 443, "/a/b", "https://h/a/b"},
      {"https://h/?q='x'", "https", "h", std::nullopt, 443, "/?q=%27x%27", "https://h/?q=%27x%27"},
      {"  https://h/x\t\n  ", "https", "h", std::nullopt, 443, "/x", "https://h/x"},
      {"http://[::1]:8080/", "http", "[::1]", 8080, 8080, "/", "http://[::1]:8080/"},
      {"http://127.0.0.1:65535", "http", "127.0.0.1", 65535, 65535, "/", "http://127.0.0.1:65535/"},
      {"http://h:0/", "http", "h", 0, 0, "/", "http://h:0/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->path_and_query(), c.path_and_query);
    EXPECT_EQ(url->to_string(), c.serialised);
    // Parsing the serialised form gives the same URL.
    auto again = parse_url(url->to_string());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->to_string(), url->to_string());
  }
  // The host keeps the brackets of an IPv6 literal because the serialised URL needs them, but an
  // address to connect to is written without them. Names pass through unchanged.
  EXPECT_EQ(parse_url("http://[::1]:1/")->host_for_connect(), "::1");
  EXPECT_EQ(parse_url("http://h/")->host_for_connect(), "h");
}

// Messages are compared in full, so a change of wording has to be made here too. Text whose start
// cannot be a scheme, such as "1http" with its leading digit or "ht tp" with its space, is
// reported as a relative URL.
TEST(Url, RejectsWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 65536 is one more than a 16-bit port can hold. The rows with "+80", "-1" and "8o" show that a
  // port may consist of digits alone.
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"ht tp://h/", "relative URL without a base"},
      {"mailto:someone", "URL has no host: expected \"//\" after the scheme"},
      {"https:///path", "empty host"},
      {"https://:443/", "empty host"},
      {"https://user:pw@h/", "URLs with user names or passwords are not supported"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:-1/", "invalid port number"},
      {"https://h:+80/", "invalid port number"},
      {"https://h:8o/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://[::1]x/", "invalid IPv6 address"},
      {"https://h\xC3\xA9/",
       "invalid international domain name or character in host \"h\xC3\xA9\""},
      {"https://h^/", "invalid international domain name or character in host \"h^\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_FALSE(url) << url->to_string();
    EXPECT_EQ(url.error().message, c.message);
  }
}

// Names match without regard to case, with a trailing dot, or as a subdomain after a dot, so
// "a.localhost" passes and "notlocalhost" does not. IPv4 needs four decimal parts of at most 255
// with 127 first; the short form "127.0.0" is refused.
TEST(Url, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},     {"LOCALHOST", true},
      {"localhost.", true},    {"a.localhost", true},
      {"127.0.0.1", true},     {"127.255.0.9", true},
      {"[::1]", true},         {"::1", true},
      {"notlocalhost", false}, {"localhost.com", false},
      {"127.0.0", false},      {"127.0.0.1.2", false},
      {"127.a.0.1", false},    {"128.0.0.1", false},
      {"[::2]", false},        {"", false},
      {"example.com", false},  {"0.0.0.0", false},
      {"127.0.0.256", false},  {"127..0.1", false},
      {"127.0.0.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace zivuzi
