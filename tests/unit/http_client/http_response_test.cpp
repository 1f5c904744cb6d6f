// The platform-neutral parts of the HTTP client: reason phrases, header lookup, whole-body reads,
// reading response heads and the redirect rule.

#include <gtest/gtest.h>

#include <string>

#include "shell/http_client.hpp"

namespace zivuzi::shell {
namespace {

TEST(ReasonPhrase, StandardCodesHaveTheirPhraseOthersAreUnknown) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {0, "<unknown status code>"},
      {99, "<unknown status code>"},
      {209, "<unknown status code>"},
      {306, "<unknown status code>"},
      {420, "<unknown status code>"},
      {599, "<unknown status code>"},
      {1000, "<unknown status code>"},
      {-404, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) {
    EXPECT_EQ(reason_phrase(status), phrase) << status;
  }
}

TEST(HttpResponse, HeaderLookupIgnoresAsciiCaseAndTakesTheFirst) {
  HttpResponse response;
  response.headers = {{"Content-Type", "text/plain"},
                      {"Set-Cookie", "a=1"},
                      {"set-cookie", "b=2"},
                      {"X-Empty", ""}};
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(response.header("Set-Cookie"), "a=1");
  EXPECT_EQ(response.header("x-empty"), "");
  EXPECT_FALSE(response.header("Content"));
  EXPECT_FALSE(response.header("Content-Type2"));
}

// A client that answers from memory, to show what get_all does with the pieces.
class ScriptedClient final : public HttpClient {
 public:
  bool fail_mid_body = false;
  Result<HttpResponse> get(const std::string&, const HttpHeaders&, const HttpHeadHandler& on_head,
                           const HttpBodyHandler& on_body) override {
    HttpResponse head{200, {{"Content-Length", "9"}}};
    if (!on_head(head)) return head;
    for (std::string_view piece : {"abc", "def", "ghi"}) {
      if (!on_body(piece)) return fail("stopped");
      if (fail_mid_body) return fail("connection reset");
    }
    return head;
  }
};

TEST(HttpClientGetAll, JoinsThePiecesOrPassesTheErrorOn) {
  ScriptedClient client;
  auto whole = client.get_all("https://x.test/", {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first.status, 200);
  EXPECT_EQ(whole->second, "abcdefghi");

  client.fail_mid_body = true;
  auto broken = client.get_all("https://x.test/", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "connection reset");
}

HttpHeaders headers_from_lines(std::initializer_list<std::string_view> lines) {
  HttpHeaders headers;
  for (std::string_view line : lines) add_header_line(headers, line);
  return headers;
}

TEST(AddHeaderLine, ReadsHeadLinesAsLibcurlHandsThemOver) {
  EXPECT_EQ(headers_from_lines(
                {"HTTP/1.1 200 OK\r\n", "Content-Length:  12 \r\n", "X-Empty:\r\n", "\r\n"}),
            (HttpHeaders{{"Content-Length", "12"}, {"X-Empty", ""}}));
  // A new status line (after a redirect or a 1xx answer) starts over.
  EXPECT_EQ(headers_from_lines({"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "\r\n",
                                "HTTP/2 200\r\n", "Content-Type: text/plain\n", "\r\n"}),
            (HttpHeaders{{"Content-Type", "text/plain"}}));
  // Folded continuations join with one space; blank ones add nothing, so no value ends in a
  // blank (the fuzz target found "5 " from "Content-Length: 5" and a blank continuation).
  EXPECT_EQ(headers_from_lines({"X-Folded: a\r\n", "\t b \r\n", "   \r\n", "Content-Length: 5\r\n",
                                " \r\n", "X-Late:\r\n", "  c\r\n"}),
            (HttpHeaders{{"X-Folded", "a b"}, {"Content-Length", "5"}, {"X-Late", "c"}}));
  // A continuation before any header and a line without a colon add nothing.
  EXPECT_EQ(headers_from_lines({" orphan\r\n", "no colon here\r\n", ": empty name\r\n"}),
            (HttpHeaders{{"", "empty name"}}));
}

TEST(ParseRawHeaders, ReadsTheWholeHeadAsWinHttpGivesIt) {
  EXPECT_EQ(parse_raw_headers("HTTP/1.1 200 OK\r\nContent-Length: \t7\t \r\nServer:x\r\n"
                              "no colon\r\n\r\n"),
            (HttpHeaders{{"Content-Length", "7"}, {"Server", "x"}}));
  EXPECT_EQ(parse_raw_headers("HTTP/1.1 204 No Content"), HttpHeaders{});
  EXPECT_EQ(parse_raw_headers(""), HttpHeaders{});
}

TEST(RedirectProtocols, ARequestThatStartsOnHttpsStaysOnHttps) {
  EXPECT_EQ(redirect_protocols("https://x.test/a"), "https");
  EXPECT_EQ(redirect_protocols("HTTPS://x.test/a"), "https");
  EXPECT_EQ(redirect_protocols("http://x.test/a"), "http,https");
  EXPECT_EQ(redirect_protocols("https"), "http,https");
  EXPECT_EQ(redirect_protocols(""), "http,https");
}

}  // namespace
}  // namespace zivuzi::shell
