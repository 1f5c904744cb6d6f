// Filling an endpoint template: the version's percent-encoding and both placeholder forms.

#include "update/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zivuzi::update {
namespace {

TEST(EncodeVersion, EncodesControlsDeleteHighBytesAndPlusOnly) {
  struct Case {
    // A std::string and not a C string, so that the row with a zero byte keeps all three of its
    // bytes.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"1.4.0", "1.4.0"},
      {"1.4.0+abc", "1.4.0%2Babc"},
      {"1.4.0-rc.1+a+b", "1.4.0-rc.1%2Ba%2Bb"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x01\x1F\x20\x7E\x7F", "%01%1F \x7E%7F"},
      {"\x80\xC3\xA9\xFF", "%80%C3%A9%FF"},
      {"%/?#&={}", "%/?#&={}"},
      {"", ""},
  };
  // Space (0x20) and "~" (0x7E) are the edges that stay as they are. "%" stays too, so text that
  // is already encoded is not encoded twice; "+" is changed because query readers often take it
  // for a space.
  for (const auto& c : cases) EXPECT_EQ(encode_version(c.in), c.out) << c.in;
}

TEST(FillEndpoint, ReplacesBothPlaceholderFormsEverywhere) {
  struct Case {
    const char* endpoint;
    const char* version;
    const char* filled;
  };
  const Case cases[] = {
      {"https://u.example/f/v1/zivuzi-update?target={{target}}&arch={{arch}}"
       "&current_version={{current_version}}",
       "1.4.0",
       "https://u.example/f/v1/zivuzi-update?target=linux&arch=x86_64&current_version=1.4.0"},
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "1.4.0+abc",
       "https://u.example/linux/x86_64/1.4.0%2Babc/nsis"},
      {"https://u.example/{{target}}-{{target}}?t={{target}}&k={{bundle_type}}", "1.4.0",
       "https://u.example/linux-linux?t=linux&k=nsis"},
      {"https://u.example/{{ target }}?x={{Target}}", "1.4.0",
       "https://u.example/%7B%7B%20target%20%7D%7D?x={{Target}}"},
      {"https://u.example/latest.json", "1.4.0", "https://u.example/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Parsing encodes the braces in the path as %7B%7B and %7D%7D but leaves them bare in the
    // query, so one template reaches fill_endpoint with both placeholder forms. Names with spaces
    // or capitals match neither.
    auto endpoint = parse_url(c.endpoint);
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    auto filled = fill_endpoint(*endpoint, c.version, "linux", "x86_64", "nsis");
    ASSERT_TRUE(filled) << filled.error().message;
    EXPECT_EQ(filled->to_string(), c.filled);
  }
}

TEST(FillEndpoint, ReplacesInTheGivenOrder) {
  // Values are not encoded, and a value holding a placeholder that comes later in the order is
  // filled in turn, while the version, which comes first, is never filled again.
  auto endpoint = parse_url("https://u.example/{{target}}?a={{arch}}&t={{target}}");
  ASSERT_TRUE(endpoint);
  // Traced for the path: the target becomes {{arch}}, which the later arch step turns into
  // {{current_version}}. The version step is over by then, so that text stays.
  auto filled = fill_endpoint(*endpoint, "9.9.9", "{{arch}}", "{{current_version}}", "unknown");
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(filled->to_string(),
            "https://u.example/%7B%7Bcurrent_version%7D%7D?a={{current_version}}"
            "&t={{current_version}}");
}

TEST(FillEndpoint, AFilledTextThatIsNoUrlEndsWithTheParsersMessage) {
  Url endpoint{"https", "u.example", std::nullopt, "/", "x", std::nullopt};
  // Filling gives the host "bad host.example". The space makes the filled text unparsable, and the
  // parser's error is passed on unchanged.
  endpoint.host = "{{target}}.example";
  auto filled = fill_endpoint(endpoint, "1.4.0", "bad host", "x86_64", "unknown");
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().message,
            "invalid international domain name or character in host \"bad host.example\"");
}

}  // namespace
}  // namespace zivuzi::update
