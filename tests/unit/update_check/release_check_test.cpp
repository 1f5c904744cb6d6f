// The check loop against scripted HTTP answers: which endpoints are asked, which error wins,
// the update decision and the description it gives.

#include "update/release_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zivuzi::update {
namespace {

// One scripted answer: a request error, or a status with a body that may break off.
struct Answer {
  // When set, the request fails before any status or body is given, and the other fields have no
  // effect.
  std::optional<std::string> error;
  int status = 200;
  std::string body;
  // Half of the body is delivered before the error, as when a connection drops midway.
  bool body_breaks = false;
  std::optional<std::string> content_length = std::nullopt;  // sent as Content-Length
};

// Holds copies, so a test can look at a request after the client that made it is gone.
struct Request {
  std::string url;
  shell::HttpHeaders headers;
  shell::HttpClientOptions options;
};

// Answers by URL and records every request and every client made.
struct Script {
  // Keyed by the filled URL, not the template. A URL without an entry gives a request error, yet
  // the request is still recorded.
  std::map<std::string, Answer> answers;
  std::vector<Request> requests;
  int clients_made = 0;
  std::size_t body_bytes_taken = 0;  // by the check's body handler
};

class ScriptedClient final : public shell::HttpClient {
 public:
  ScriptedClient(Script& script, shell::HttpClientOptions options)
      : script_(script), options_(std::move(options)) {}

  // Plays one answer in the order of a real transfer: head first, then the body in two pieces.
  // Either handler can stop it.
  Result<shell::HttpResponse> get(const std::string& url, const shell::HttpHeaders& headers,
                                  const shell::HttpHeadHandler& on_head,
                                  const shell::HttpBodyHandler& on_body) override {
    script_.requests.push_back({url, headers, options_});
    auto it = script_.answers.find(url);
    if (it == script_.answers.end()) return fail("no answer scripted for " + url);
    const Answer& a = it->second;
    if (a.error) return fail(*a.error);
    shell::HttpResponse head{a.status, {{"Content-Type", "application/json"}}};
    if (a.content_length) head.headers.emplace_back("Content-Length", *a.content_length);
    // A refused head is not an error here: the response comes back as it is and no body byte is
    // offered.
    if (!on_head(head)) return head;
    std::string_view body = a.body;
    const auto give = [&](std::string_view piece) {
      // Only pieces the handler accepted are counted, so the total shows how much the check was
      // willing to take.
      if (!on_body(piece)) return false;
      script_.body_bytes_taken += piece.size();
      return true;
    };
    // The body is split in the middle, so the reader under test has to join pieces and a size
    // bound can be passed partway through.
    if (!give(body.substr(0, body.size() / 2))) return fail("stopped");
    if (a.body_breaks) return fail("error decoding response body: connection reset");
    if (!give(body.substr(body.size() / 2))) return fail("stopped");
    return head;
  }

 private:
  Script& script_;
  shell::HttpClientOptions options_;
};

// The factory and its clients hold a reference to the script, so the script must outlive the
// check.
shell::HttpClientFactory factory(Script& script) {
  return [&script](const shell::HttpClientOptions& options) {
    ++script.clients_made;
    return std::make_unique<ScriptedClient>(script, options);
  };
}

// These must equal make_updater's templates filled with version 1.4.0, since the scripted answers
// are looked up by exact URL.
constexpr const char* kFirst = "https://one.example/check?v=1.4.0";
constexpr const char* kSecond = "https://two.example/check?v=1.4.0";

// Builds an updater at version 1.4.0 for windows-x86_64 with the nsis installer. The argument
// keeps the first one or two endpoints; with one, an answer for kSecond is never asked for.
Updater make_updater(int endpoints = 2) {
  Updater u;
  for (const char* url : {"https://one.example/check?v={{current_version}}",
                          "https://two.example/check?v={{current_version}}"}) {
    if (endpoints-- > 0) u.endpoints.push_back(*parse_url(url));
  }
  u.pubkey = "cHVia2V5";
  u.os_name = "windows";
  u.arch = "x86_64";
  u.installer_kind = "nsis";
  u.current_version = *parse_semver("1.4.0");
  u.app_name = "Kestrova Zivuzi";
  u.current_args = {"C:\\zivuzi.exe", "--x"};
  u.http_options.user_agent = "Zivuzi-Updater/1.4.0";
  u.http_options.extra_ca_file = "/ca.pem";
  return u;
}

// Offers the general key windows-x86_64 alone, so an nsis updater finds its download through the
// fallback and not through windows-x86_64-nsis.
std::string manifest(const char* version) {
  return std::string(R"({"version": ")") + version +
         R"(", "platforms": {"windows-x86_64": {"url": "https://dl.example/p.exe", "signature": "c2ln"}}})";
}

const Answer kConnectionRefused{"error sending request: connection refused", 0, "", false};
const Answer kServerError{std::nullopt, 500, "oops"};
const Answer kNoContent{std::nullopt, 204, ""};
const Answer kNotJson{std::nullopt, 200, "<html>not json</html>"};
// Valid JSON, but the field is called "versions", so the failure comes from reading the manifest
// and not from the JSON parser. The check treats the two differently.
const Answer kNotAManifest{std::nullopt, 200, R"({"versions": []})"};
const Answer kNewer{std::nullopt, 200, manifest("1.5.0")};

// A 204 or a valid manifest ends the loop with success. Request errors, statuses outside 2xx and
// invalid manifests lead on to the next endpoint, while a body that breaks off or is not JSON ends
// the check at once. If no endpoint succeeds, the latest recorded error wins; a bad status records
// none, so kNoReleaseJsonError is left when nothing else was recorded.
TEST(ReleaseCheck, EndpointOutcomesDecideWhatIsAskedAndWhichErrorWins) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // for the first and second endpoint
    int expected_requests;
    std::optional<std::string> error;  // absent: success
    bool update = false;
  };
  const std::string decode_prefix = "error decoding response body: ";
  const Case cases[] = {
      {"204 ends at once", {kNoContent, kNewer}, 1, std::nullopt, false},
      {"valid manifest ends the loop", {kNewer, kConnectionRefused}, 1, std::nullopt, true},
      {"request error then manifest", {kConnectionRefused, kNewer}, 2, std::nullopt, true},
      {"500 then manifest", {kServerError, kNewer}, 2, std::nullopt, true},
      {"invalid manifest then manifest", {kNotAManifest, kNewer}, 2, std::nullopt, true},
      {"500 then 204", {kServerError, kNoContent}, 2, std::nullopt, false},
      {"only 500", {kServerError, kServerError}, 2, std::string(kNoReleaseJsonError)},
      {"request error then 500 keeps the request error",
       {kConnectionRefused, kServerError},
       2,
       "error sending request: connection refused"},
      {"invalid manifest then 500", {kNotAManifest, kServerError}, 2, "missing field `version`"},
      {"invalid manifest then request error",
       {kNotAManifest, kConnectionRefused},
       2,
       "error sending request: connection refused"},
      {"request error then invalid manifest",
       {kConnectionRefused, kNotAManifest},
       2,
       "missing field `version`"},
      {"body not JSON fails at once", {kNotJson, kNewer}, 1, "decode"},
      {"request error then body not JSON", {kConnectionRefused, kNotJson}, 2, "decode"},
      {"body breaking off fails at once",
       {Answer{std::nullopt, 200, manifest("1.5.0"), true}, kNewer},
       1,
       "error decoding response body: connection reset"},
      {"redirect status is not 2xx",
       {Answer{std::nullopt, 302, ""}, kServerError},
       2,
       std::string(kNoReleaseJsonError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers[kFirst] = c.answers[0];
    script.answers[kSecond] = c.answers[1];
    auto result = check_for_update(make_updater(), factory(script));
    // The number of requests shows whether the second endpoint was asked, which the result alone
    // would not tell in every row.
    EXPECT_EQ(script.requests.size(), static_cast<std::size_t>(c.expected_requests));
    EXPECT_EQ(script.clients_made, c.expected_requests) << "one new client per endpoint";
    if (c.error) {
      ASSERT_FALSE(result);
      // "decode" is a marker and not a message: only the prefix is compared, because the rest is
      // the JSON reader's wording.
      if (*c.error == "decode") {
        EXPECT_TRUE(result.error().message.starts_with(decode_prefix)) << result.error().message;
      } else {
        EXPECT_EQ(result.error().message, *c.error);
      }
    } else {
      ASSERT_TRUE(result) << result.error().message;
      // Success has two forms: an empty optional says there is no update, a filled one describes
      // it.
      EXPECT_EQ(result->has_value(), c.update);
    }
  }
}

TEST(ReleaseCheck, AnswerLongerThanTheBoundEndsTheCheckUnparsed) {
  const std::string body = manifest("1.5.0");
  const std::size_t n = body.size();
  const std::string size = std::to_string(n);
  // One byte less than the body is long, so the refusals are tested right at the edge; the fourth
  // case sets the limit to n itself and must pass.
  const std::string bound = std::to_string(n - 1);
  const auto answer = [&](std::optional<std::string> length, int status = 200) {
    return Answer{std::nullopt, status, body, false, std::move(length)};
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // for the first and second endpoint
    std::size_t limit;
    int expected_requests;
    std::optional<std::string> error;  // absent: the update is found
    // For a body without a usable length the client offers n / 2 bytes, which fit, and then the
    // rest, which brings the total to n, one more than n - 1. That second piece is refused, so n /
    // 2 is what counts as taken.
    std::size_t bytes_taken;
  };
  // The announced length can refuse an answer early but is not relied on: with "10" the received
  // bytes are still counted. In the last case the status is judged before the length, so the check
  // moves on and reads the n bytes of kNewer, which has the same body.
  const Case cases[] = {
      {"announced length over the bound: nothing read",
       {answer(size), kNewer},
       n - 1,
       1,
       "The release manifest is " + size + " bytes, larger than the " + bound +
           " bytes this program accepts",
       0},
      {"no length: refused as the bytes pass the bound",
       {answer(std::nullopt), kNewer},
       n - 1,
       1,
       "The release manifest is at least " + size + " bytes, larger than the " + bound +
           " bytes this program accepts",
       n / 2},
      {"a length that understates the body",
       {answer("10"), kNewer},
       n - 1,
       1,
       "The release manifest is at least " + size + " bytes, larger than the " + bound +
           " bytes this program accepts",
       n / 2},
      {"exactly the bound is read", {answer(size), kNewer}, n, 1, std::nullopt, n},
      {"a long answer with a failing status is not read",
       {answer("1000000000000", 500), kNewer},
       n,
       2,
       std::nullopt,
       n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers[kFirst] = c.answers[0];
    script.answers[kSecond] = c.answers[1];
    auto result = check_for_update(make_updater(), factory(script), c.limit);
    EXPECT_EQ(script.requests.size(), static_cast<std::size_t>(c.expected_requests));
    EXPECT_EQ(script.body_bytes_taken, c.bytes_taken);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(result->has_value());
    }
  }
}

TEST(ReleaseCheck, NotJsonMessageIsTheJsonReadersOwn) {
  Script script;
  script.answers[kFirst] = kNotJson;
  auto result = check_for_update(make_updater(1), factory(script));
  ASSERT_FALSE(result);
  // The complete text is compared here, so a change in the JSON library's wording shows up in this
  // test while the outcome table above keeps passing.
  EXPECT_EQ(result.error().message,
            "error decoding response body: parse error at line 1, column 1: syntax error while "
            "parsing value - invalid literal; last read: '<'");
}

TEST(ReleaseCheck, SendsOneJsonRequestPerEndpointWithTheUpdatersOptions) {
  Script script;
  script.answers[kFirst] = kServerError;
  // The failing first answer makes the check go on, and the 204 lets it succeed, so both requests
  // can be compared.
  script.answers[kSecond] = kNoContent;
  Updater updater = make_updater();
  updater.request_headers = {{"X-Extra", "1"}};
  ASSERT_TRUE(check_for_update(updater, factory(script)));
  ASSERT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(script.requests[0].url, kFirst);
  EXPECT_EQ(script.requests[1].url, kSecond);
  for (const auto& r : script.requests) {
    // The Accept header comes first, followed by the updater's own headers.
    EXPECT_EQ(r.headers, (shell::HttpHeaders{{"Accept", "application/json"}, {"X-Extra", "1"}}));
    EXPECT_EQ(r.options.user_agent, "Zivuzi-Updater/1.4.0");
    EXPECT_EQ(r.options.extra_ca_file, "/ca.pem");
    // No limit on the whole, but a host that sends nothing for a minute is given up.
    EXPECT_FALSE(r.options.total_timeout);
    EXPECT_EQ(r.options.stall_timeout, std::chrono::seconds(60));
  }
}

TEST(ReleaseCheck, UpdatesOnlyToAHigherVersion) {
  struct Case {
    const char* manifest_version;
    std::optional<std::string> update_to;
  };
  // A leading "v" is dropped before comparing. A pre-release of 1.4.0 is lower than 1.4.0, but
  // build metadata counts as higher here, so 1.4.0+build.7 is offered, although Semantic
  // Versioning gives it no weight in precedence.
  const Case cases[] = {
      {"v1.4.0", std::nullopt},
      {"1.4.1", "1.4.1"},
      {"v1.4.1", "1.4.1"},
      {"1.4.0-beta.1", std::nullopt},
      {"1.4.0+build.7", "1.4.0+build.7"},
      {"1.3.9", std::nullopt},
      {"2.0.0-rc.1", "2.0.0-rc.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_version);
    Script script;
    script.answers[kFirst] = Answer{std::nullopt, 200, manifest(c.manifest_version)};
    auto result = check_for_update(make_updater(1), factory(script));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->has_value(), c.update_to.has_value());
    if (c.update_to) {
      EXPECT_EQ((*result)->version, *c.update_to);
    }
  }
}

TEST(ReleaseCheck, MissingPlatformFailsEvenWhenNotNewer) {
  // 1.3.0 would not be an update anyway, so its error shows that the platform is looked up before
  // the versions are compared.
  for (const char* version : {"1.5.0", "1.3.0"}) {
    SCOPED_TRACE(version);
    Script script;
    script.answers[kFirst] =
        Answer{std::nullopt, 200,
               std::string(R"({"version": ")") + version +
                   R"(", "platforms": {"linux-x86_64": {"url": "https://x/", "signature": "s"}}})"};
    auto result = check_for_update(make_updater(1), factory(script));
    ASSERT_FALSE(result);
    // The keys are listed in the order they are tried: the one with the installer kind first, then
    // the general one.
    EXPECT_EQ(result.error().message,
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` "
              "were found in the response `platforms` object");
  }
}

TEST(ReleaseCheck, FillingAnEndpointThatGivesNoUrlEndsTheCheck) {
  Script script;
  // The second endpoint would offer an update. It is not asked: unlike a failed request, a
  // template that cannot be filled ends the check before any request is made.
  script.answers[kSecond] = kNewer;
  Updater updater = make_updater();
  updater.endpoints[0].host = "{{target}}.example";
  updater.os_name = "bad host";
  auto result = check_for_update(updater, factory(script));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "invalid international domain name or character in host \"bad host.example\"");
  EXPECT_TRUE(script.requests.empty());
}

TEST(ReleaseCheck, DescriptionCarriesManifestAndUpdaterFields) {
  // Both platform keys are present, so the nsis one must win. The url and signature at the top
  // level must not be used once platforms are given.
  const std::string body = R"({"version": "v1.5.0", "notes": "New things",
      "pub_date": "2026-12-01T10:00:00+01:00", "url": "https://ignored/", "signature": "ignored",
      "platforms": {
        "windows-x86_64": {"url": "https://dl.example/plain.exe", "signature": "cGxhaW4="},
        "windows-x86_64-nsis": {"url": "https://dl.example/nsis.exe", "signature": "bnNpcw=="}}})";
  Script script;
  script.answers[kFirst] = Answer{std::nullopt, 200, body};
  int hook_calls = 0;
  Updater updater = make_updater();
  // The hook has to travel from the updater into the description; calling it there must reach this
  // local counter.
  updater.pre_exit_hook = [&] { ++hook_calls; };
  auto result = check_for_update(updater, factory(script));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->has_value());
  const UpdateDescription& d = **result;
  EXPECT_EQ(d.version, "1.5.0");
  EXPECT_EQ(d.current_version, "1.4.0");
  EXPECT_EQ(d.date, "2026-12-01T10:00:00+01:00");
  EXPECT_EQ(d.notes, "New things");
  EXPECT_EQ(d.download_url, "https://dl.example/nsis.exe");
  EXPECT_EQ(d.signature, "bnNpcw==");
  // The document is kept whole, including the fields the check passed over and the "v" that
  // d.version has lost.
  EXPECT_EQ(d.raw_json, nlohmann::json::parse(body));
  EXPECT_EQ(d.app_name, "Kestrova Zivuzi");
  EXPECT_EQ(d.pubkey, "cHVia2V5");
  // make_updater does not set a mode, so this is the default.
  EXPECT_EQ(d.install_mode, InstallMode::kPassive);
  EXPECT_EQ(d.current_args, (std::vector<std::string>{"C:\\zivuzi.exe", "--x"}));
  ASSERT_TRUE(d.pre_exit_hook);
  d.pre_exit_hook();
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(d.http_options.user_agent, "Zivuzi-Updater/1.4.0");
  EXPECT_EQ(d.http_options.extra_ca_file, "/ca.pem");

  // Without date and notes the description has none.
  Script plain;
  plain.answers[kFirst] = kNewer;
  auto bare = check_for_update(make_updater(1), factory(plain));
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->date);
  EXPECT_FALSE((*bare)->notes);
  // The manifest has no nsis key, so the general platform's address is used.
  EXPECT_EQ((*bare)->download_url, "https://dl.example/p.exe");
}

}  // namespace
}  // namespace zivuzi::update
