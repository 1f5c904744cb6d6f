// The release check end to end against a real local HTTPS server with a throw-away root that
// the updater trusts through its extra-root setting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/http_client.hpp"
#include "shell/platform.hpp"
#include "tests/support/https_server.hpp"
#include "update/release_check.hpp"
#include "update/updater.hpp"

namespace zivuzi::update {
namespace {

using test::ClosedPort;
using test::LocalServer;

// Appended to an endpoint unfilled. The check replaces the placeholders, so the server sees for
// example ?target=linux&arch=x86_64&current_version=1.4.0.
constexpr const char* kQuery =
    "?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// Builds a manifest with `url` and `signature` at the top level and no `platforms` object, so no
// platform key has to match. The member holding the version can be chosen because the check
// accepts `name` as well as `version`. Both arguments are pasted in unescaped and must not contain
// quotes or backslashes.
std::string flat_manifest(const std::string& version_member, const std::string& version) {
  return R"({")" + version_member + R"(": ")" + version +
         R"(", "url": "https://dl.example/zivuzi.tar", "signature": "c2lnbmF0dXJl"})";
}

struct Reply {
  int status;
  std::string body;
};

// A release feed: each route "/feed/<name>" answers with its reply; every request is recorded.
class Feed {
 public:
  // The handlers capture `this` and run on the server's side, so the routes are registered and the
  // replies stored before start().
  explicit Feed(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    server_.routes().Get(R"(/feed/([\w.-]+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           {
                             // The request is recorded before its name is looked up, so one that
                             // ends in 404 counts too. The lock covers the recorded fields alone;
                             // replies_ does not change after construction and is read without it.
                             std::lock_guard lock(mutex_);
                             targets_.push_back(req.target);
                             last_accept_ = req.get_header_value("Accept");
                             last_agent_ = req.get_header_value("User-Agent");
                           }
                           auto it = replies_.find(req.matches[1]);
                           if (it == replies_.end()) {
                             res.status = 404;
                             return;
                           }
                           res.status = it->second.status;
                           if (!it->second.body.empty())
                             res.set_content(it->second.body, "application/json");
                         });
    // Serves the endpoint whose placeholders are in the path. Every segment but the version is
    // fixed, so a wrong or unfilled target, arch or bundle type gets a 404 instead of a manifest.
    server_.routes().Get(R"(/linux/x86_64/([^/]+)/unknown/latest)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           targets_.push_back(req.target);
                           res.set_content(flat_manifest("version", "1.4.1"), "application/json");
                         });
    server_.start();
  }

  std::string endpoint(const std::string& name) const {
    return server_.url("/feed/" + name) + kQuery;
  }
  std::string base_url() const { return server_.base_url(); }
  std::string ca_file() const { return server_.ca_file(); }
  // Returns a copy made under the lock, because a handler may append while a test is still looking
  // at the list.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string last_accept() {
    std::lock_guard lock(mutex_);
    return last_accept_;
  }
  std::string last_agent() {
    std::lock_guard lock(mutex_);
    return last_agent_;
  }

 private:
  // Declared before the server, so they outlive its thread.
  std::map<std::string, Reply> replies_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string last_accept_, last_agent_;
  LocalServer server_;
};

// The updater the program would form, pointed at `endpoints` and trusting `ca_file`.
Result<Updater> updater_for(const std::vector<std::string>& endpoints, const std::string& ca_file,
                            const char* version = "1.4.0") {
  // Going through JSON applies the same endpoint checks as the program's own settings. A refusal
  // is returned to the caller, which the plain HTTP test relies on.
  nlohmann::json settings{{"endpoints", endpoints}, {"pubkey", "cHVia2V5"}};
  auto read = read_updater_settings(settings);
  if (!read) return std::unexpected(read.error());
  config::PackageDetails package{"Kestrova Zivuzi", *parse_semver(version), "", "", "x"};
  auto updater = obtain_updater(*read, package, std::filesystem::path("/opt/zivuzi/zivuzi"),
                                {"/opt/zivuzi/zivuzi"}, nullptr);
  // Replaces the value obtain_updater took from the build. This has to wait for success, as a
  // failed Result holds no updater to change.
  if (updater) updater->http_options.extra_ca_file = ca_file;
  return updater;
}

// Shows when the check moves on to the next endpoint. A 204 or a body that is not JSON ends it at
// once, even with a good endpoint waiting. A failed connection or a manifest without a signature
// lets the next one be tried. A 500 does not replace an earlier error: after an unreachable
// endpoint the connection error is still the one reported, and the general message appears when
// the 500 stands alone.
TEST(ReleaseCheckHttps, AnswersOfTheFeed) {
  Feed feed({
      {"no-content", {204, ""}},
      {"same", {200, flat_manifest("version", "v1.4.0")}},
      {"patch", {200, flat_manifest("version", "1.4.1")}},
      {"beta", {200, flat_manifest("version", "1.4.0-beta.1")}},
      {"build", {200, flat_manifest("version", "1.4.0+build.7")}},
      {"named", {200, flat_manifest("name", "1.4.1")}},
      {"not-json", {200, "<!doctype html><p>maintenance</p>"}},
      {"other-os-new",
       {200,
        R"({"version": "1.5.0", "platforms": {"windows-x86_64": {"url": "https://dl.example/w.exe", "signature": "c2ln"}}})"}},
      {"other-os-old",
       {200,
        R"({"version": "1.3.0", "platforms": {"windows-x86_64-nsis": {"url": "https://dl.example/w.exe", "signature": "c2ln"}}})"}},
      {"no-signature", {200, R"({"version": "1.5.0", "url": "https://dl.example/z.tar"})"}},
      {"month-13",
       {200,
        R"({"version": "1.5.0", "pub_date": "2026-13-01T00:00:00Z", "url": "https://dl.example/z.tar", "signature": "c2ln"})"}},
      {"server-error", {500, "{}"}},
  });
  ClosedPort closed;
  // Requests to this address never reach the feed, so a case that lists it first still counts one
  // request, the one to its second endpoint.
  const std::string unreachable = closed.url("https") + "/feed" + kQuery;

  struct Case {
    std::vector<std::string> endpoints;
    // Absent together with `error`, it means that the check succeeded and found nothing to
    // install.
    std::optional<std::string> update_to;  // the update's version
    std::optional<std::string> error;      // the check's error (prefix for client errors)
    std::size_t requests;                  // how many the feed saw
  };
  // A single key is listed because the installer kind is unknown in this build. The 1.3.0 manifest
  // gives this error too, although it is older than the running 1.4.0, so the platform is looked
  // up before the versions are compared.
  const std::string fallback =
      "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  // Versions are compared with the running 1.4.0. "v1.4.0" is equal once its leading v is dropped,
  // and 1.4.0-beta.1 sorts below it, so neither is offered. 1.4.0+build.7 is offered: build
  // metadata takes part in this comparison, unlike in the precedence rules of semantic versioning.
  const Case cases[] = {
      {{feed.endpoint("no-content"), feed.endpoint("patch")}, std::nullopt, std::nullopt, 1},
      {{feed.endpoint("same")}, std::nullopt, std::nullopt, 1},
      {{feed.endpoint("patch")}, "1.4.1", std::nullopt, 1},
      {{feed.endpoint("beta")}, std::nullopt, std::nullopt, 1},
      {{feed.endpoint("build")}, "1.4.0+build.7", std::nullopt, 1},
      {{feed.endpoint("named")}, "1.4.1", std::nullopt, 1},
      {{feed.endpoint("not-json"), feed.endpoint("patch")},
       std::nullopt,
       "error decoding response body: parse error at line 1, column 1",
       1},
      {{feed.endpoint("other-os-new")}, std::nullopt, fallback, 1},
      {{feed.endpoint("other-os-old")}, std::nullopt, fallback, 1},
      {{feed.endpoint("no-signature")},
       std::nullopt,
       "the `signature` field was not set on the updater response",
       1},
      {{feed.endpoint("no-signature"), feed.endpoint("patch")}, "1.4.1", std::nullopt, 2},
      {{feed.endpoint("month-13")},
       std::nullopt,
       "invalid value for `pub_date`: invalid month 13: expected 01 to 12",
       1},
      {{feed.endpoint("server-error")},
       std::nullopt,
       "Could not fetch a valid release JSON from the remote",
       1},
      {{unreachable, feed.endpoint("server-error")},
       std::nullopt,
       "error sending request for url (" + closed.url("https") + "/feed?target=linux",
       1},
      {{unreachable, feed.endpoint("patch")}, "1.4.1", std::nullopt, 1},
  };
  // One feed serves all cases and its list keeps growing, so each case is judged by the
  // difference. With one request recorded before and three after, the case made two.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.front());
    auto updater = updater_for(c.endpoints, feed.ca_file());
    ASSERT_TRUE(updater) << updater.error().message;
    auto result = check_for_update(*updater, shell::make_http_client);
    EXPECT_EQ(feed.targets().size() - seen, c.requests);
    seen = feed.targets().size();
    if (c.error) {
      ASSERT_FALSE(result) << "no error";
      EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    // The outer Result tells whether the check worked, the inner optional whether there is an
    // update. Asserting here keeps the dereferences below from touching an empty optional.
    ASSERT_EQ(result->has_value(), c.update_to.has_value());
    if (c.update_to) {
      EXPECT_EQ((*result)->version, *c.update_to);
      EXPECT_EQ((*result)->current_version, "1.4.0");
      EXPECT_EQ((*result)->download_url, "https://dl.example/zivuzi.tar");
      EXPECT_EQ((*result)->signature, "c2lnbmF0dXJl");
    }
  }
}

// The peak resident memory of this process (VmHWM) in KiB, 0 when it cannot be read.
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the six characters of "VmHWM:". std::stoul skips the blanks before
    // it and stops at the unit behind it.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Sets the peak back to what is resident now.
bool reset_peak_resident() {
  // On Linux, writing 5 to this file resets the peak resident size of the process to its current
  // size.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Without the flush the byte could sit in the stream's buffer until destruction, and a refused
  // write would not show in the returned state.
  clear.flush();
  return static_cast<bool>(clear);
}

// The two large answers are refused in different ways. /announced states its length, so the error
// can name all 50000000 bytes, while /chunked states none and the size is known only as data
// arrives. /manifest checks that a small answer from the same server is still accepted.
TEST(ReleaseCheckHttps, AnswerOfFiftyMegabytesIsRefusedAndNeverHeld) {
  constexpr std::size_t kHuge = 50'000'000;
  // The body is made as it is sent, so the server holds none of it either.
  std::atomic<std::size_t> sent{0};
  // Called again and again with the offset reached so far, sending at most 65536 bytes a time. For
  // the full size that is 762 whole pieces and a last one of 61568 bytes. Blanks are valid JSON
  // whitespace, so the content itself gives no reason to stop early.
  const auto serve = [&sent](std::size_t offset, httplib::DataSink& sink) {
    static const std::string spaces(64 * 1024, ' ');
    const std::size_t n = std::min(spaces.size(), kHuge - offset);
    if (n == 0) {
      sink.done();
      return true;
    }
    // The write fails once the client has closed the connection; returning false ends the
    // transfer, and the piece is not counted.
    if (!sink.write(spaces.data(), n)) return false;
    sent += n;
    return true;
  };
  // Declared after `sent` and `serve`, so it is destroyed before them and its handlers do not
  // outlive what they refer to.
  LocalServer server;
  server.routes().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    // This provider is also passed a length, which `serve` does not take, hence the small wrapper.
    // The chunked form below accepts `serve` directly.
    res.set_content_provider(kHuge, "application/json",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return serve(offset, sink);
                             });
  });
  server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", serve);
  });
  server.routes().Get("/manifest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(flat_manifest("version", "1.5.0"), "application/json");
  });
  server.start();

  const std::string bound = std::to_string(kMaxManifestBytes);
  struct Case {
    const char* path;
    std::optional<std::string> error;  // absent: the update is found
  };
  // The chunked message contains a byte count that depends on how the data arrived, so its
  // beginning is given here and its ending is checked separately below.
  const Case cases[] = {
      {"/announced", "The release manifest is 50000000 bytes, larger than the " + bound +
                         " bytes this program accepts"},
      {"/chunked", "The release manifest is at least "},
      {"/manifest", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sent = 0;
    auto updater = updater_for({server.url(c.path) + kQuery}, server.ca_file());
    ASSERT_TRUE(updater) << updater.error().message;
    // The peak does not fall by itself, so without a reset the memory used by an earlier case
    // would hide the growth in this one.
    ASSERT_TRUE(reset_peak_resident());
    const std::size_t before = peak_resident_kib();
    auto result = check_for_update(*updater, shell::make_http_client);
    const std::size_t growth = peak_resident_kib() - before;
    std::cout << c.path << ": peak resident memory grew by " << growth << " KiB, the server sent "
              << sent << " bytes\n";
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->version, "1.5.0");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(" bytes, larger than the " + bound +
                                                 " bytes this program accepts"))
        << result.error().message;
    // The answer is given up early, and memory does not follow it: at most the bound and the
    // client's and the server's buffers.
    EXPECT_LT(sent, kHuge / 4);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow and the freed memory it keeps aside take more; the growth still
    // has to stay below the answer's size.
    EXPECT_LT(growth, kHuge / 1024);
#else
    // This is 16 MiB, well below the roughly 48828 KiB that holding the whole answer would take.
    EXPECT_LT(growth, 16u * 1024);
#endif
  }
}

// The plus sign of a version must arrive as %2B, since a bare plus in a query is commonly read as
// a blank. The user agent stays at 1.4.0 for the version 1.4.0+abc, so the build part does not
// appear there.
TEST(ReleaseCheckHttps, RequestNamesThisPlatformAndVersion) {
  Feed feed({{"no-content", {204, ""}}});
  struct Case {
    const char* version;
    std::string target;
  };
  const Case cases[] = {
      {"1.4.0", "/feed/no-content?target=linux&arch=x86_64&current_version=1.4.0"},
      {"1.4.0+abc", "/feed/no-content?target=linux&arch=x86_64&current_version=1.4.0%2Babc"},
  };
  for (const auto& c : cases) {
    auto updater = updater_for({feed.endpoint("no-content")}, feed.ca_file(), c.version);
    ASSERT_TRUE(updater) << updater.error().message;
    auto result = check_for_update(*updater, shell::make_http_client);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->has_value());
    // back() on an empty vector is undefined, so a check that sent nothing has to end the test
    // here.
    ASSERT_FALSE(feed.targets().empty());
    EXPECT_EQ(feed.targets().back(), c.target);
    EXPECT_EQ(feed.last_accept(), "application/json");
    EXPECT_EQ(feed.last_agent(), "Zivuzi-Updater/1.4.0");
  }
}

TEST(ReleaseCheckHttps, PlaceholdersInThePathAreFilled) {
  // No named replies are needed; the answer comes from the feed's second route, which offers
  // 1.4.1.
  Feed feed({});
  auto updater = updater_for(
      {feed.base_url() + "/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/latest"},
      feed.ca_file(), "1.4.0-rc.1+b.2");
  ASSERT_TRUE(updater) << updater.error().message;
  auto result = check_for_update(*updater, shell::make_http_client);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "1.4.1");
  ASSERT_EQ(feed.targets().size(), 1u);
  // Parsing percent-encodes braces in a path, so this also proves that the encoded placeholders
  // are found. Of the version 1.4.0-rc.1+b.2 only the plus sign is escaped.
  EXPECT_EQ(feed.targets()[0], "/linux/x86_64/1.4.0-rc.1%2Bb.2/unknown/latest");
}

// The feed has a valid newer manifest ready, so the certificate is the one thing that can make
// this check fail.
TEST(ReleaseCheckHttps, UntrustedServerCertificateIsRefused) {
  Feed feed({{"patch", {200, flat_manifest("version", "1.4.1")}}});
  auto updater = updater_for({feed.endpoint("patch")}, "");
  ASSERT_TRUE(updater) << updater.error().message;
  auto result = check_for_update(*updater, shell::make_http_client);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("error sending request for url (" +
                                                 feed.base_url() + "/feed/patch?target=linux"))
      << result.error().message;
  // The reason is searched for anywhere in the message, because its exact wording comes from the
  // TLS side and not from the updater.
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos)
      << result.error().message;
  // The connection is dropped during the handshake, before any request with the version and
  // platform in it is sent.
  EXPECT_TRUE(feed.targets().empty());
}

TEST(ReleaseCheckHttps, PlainHttpEndpointIsRefusedAtStart) {
  // The plain server really runs, so the refusal cannot be mistaken for a failed connection. It
  // comes from reading the settings inside updater_for, and no check is started. The second list
  // shows that an https endpoint in front does not rescue a plain one behind it.
  LocalServer plain(LocalServer::Scheme::kHttp);
  plain.start();
  for (const auto& endpoints :
       {std::vector<std::string>{plain.url("/feed") + kQuery},
        std::vector<std::string>{"https://127.0.0.1:1/feed", plain.url("/feed")}}) {
    auto updater = updater_for(endpoints, "");
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().message,
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
}

// Forming the updater sends no request, so nothing needs to listen at this address. The single
// expected key depends on the installer kind being unknown in this build; a known kind would put a
// longer key in front.
TEST(ReleaseCheckHttps, BuiltForLinux) {
  auto updater = updater_for({"https://127.0.0.1/"}, "");
  ASSERT_TRUE(updater) << updater.error().message;
  EXPECT_EQ(updater->os_name, "linux");
  EXPECT_EQ(updater->arch, shell::build_arch());
  EXPECT_EQ(updater->platform_keys(),
            std::vector<std::string>{"linux-" + std::string(shell::build_arch())});
}

}  // namespace
}  // namespace zivuzi::update
