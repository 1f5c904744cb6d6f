// What the release check hands on of a busy feed's Retry-After.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "update/release_check.hpp"

namespace zivuzi::update {
namespace {

struct Answer {
  int status;
  std::string body;
  shell::HttpHeaders headers;
};

// Answers by URL from a map it only refers to, so the map must outlive the client. A URL that is
// not listed makes at() throw.
class FixedClient final : public shell::HttpClient {
 public:
  explicit FixedClient(const std::map<std::string, Answer>& answers) : answers_(answers) {}
  Result<shell::HttpResponse> get(const std::string& url, const shell::HttpHeaders&,
                                  const shell::HttpHeadHandler& on_head,
                                  const shell::HttpBodyHandler& on_body) override {
    const Answer& a = answers_.at(url);
    shell::HttpResponse head{a.status, a.headers};
    // The body is delivered only if the head handler wants it, and a body handler that returns
    // false turns the answer into a failure.
    if (on_head(head) && !on_body(a.body)) return fail("stopped");
    return head;
  }

 private:
  const std::map<std::string, Answer>& answers_;
};

TEST(FeedWait, A429Or503WithRetryAfterIsHandedOnWhenNoManifestCame) {
  const std::string manifest =
      R"({"version": "1.5.0", "url": "https://dl.example/p.exe", "signature": "c2ln"})";
  struct Case {
    std::string name;
    Answer first;
    Answer second;
    std::optional<long long> wait;
  };
  // With two busy feeds the result is 120, not the first one's 60, and the header name's case does
  // not matter. In the 429 case the 5 seconds outlast the second feed's plain 500 and are handed
  // on as they are, with no minimum applied. A wait is dropped when the status is 500, when its
  // text is no number, or when the second feed delivers a manifest.
  const std::vector<Case> cases = {
      {"503 and 503", {503, "", {{"Retry-After", "60"}}}, {503, "", {{"retry-after", "120"}}}, 120},
      {"429", {429, "", {{"Retry-After", "5"}}}, {500, "", {}}, 5},
      {"503 without it", {503, "", {}}, {500, "", {}}, std::nullopt},
      {"500 with it", {500, "", {{"Retry-After", "60"}}}, {500, "", {}}, std::nullopt},
      {"unreadable", {503, "", {{"Retry-After", "later"}}}, {500, "", {}}, std::nullopt},
      {"then a manifest", {503, "", {{"Retry-After", "60"}}}, {200, manifest, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Answer> answers = {{"https://one.example/check", c.first},
                                                   {"https://two.example/check", c.second}};
    Updater updater;
    updater.endpoints = {*parse_url("https://one.example/check"),
                         *parse_url("https://two.example/check")};
    updater.os_name = "windows";
    updater.arch = "x86_64";
    updater.current_version = *parse_semver("1.4.0");
    std::optional<std::chrono::seconds> wait = std::chrono::seconds(1);  // emptied when none
    auto found = check_for_update(
        updater,
        [&answers](const shell::HttpClientOptions&) {
          return std::make_unique<FixedClient>(answers);
        },
        kMaxManifestBytes, &wait);
    // Only the second answer is ever a 200, so its status alone decides whether an update is
    // found.
    EXPECT_EQ(found.has_value(), c.second.status == 200);
    // Stops a case whose wait is unexpectedly set before the empty `c.wait` is dereferenced.
    ASSERT_EQ(wait.has_value(), c.wait.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *c.wait);
    }
  }
}

}  // namespace
}  // namespace zivuzi::update
