// The platform-neutral parts of the HTTP client: reason phrases, header lookup, whole-body reads.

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

}  // namespace
}  // namespace zivuzi::shell
