// The WinHTTP client against real local servers started by tests/windows/run-under-wine.sh:
// a trusted HTTPS server (its root is added to this prefix's root store here), an HTTPS server
// with a certificate nobody trusts, an HTTPS server whose private root is not in the store but
// can be given as an extra root file, and a plain HTTP server.

// clang-format off
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/http_client.hpp"

namespace zivuzi::shell {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Adds the PEM certificate at `path` to the machine's trusted roots of this Wine prefix.
::testing::AssertionResult trust_root(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "cannot read " << path;
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return ::testing::AssertionFailure() << "not a PEM certificate: " << path;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  if (!CertAddEncodedCertificateToSystemStoreA("Root", reinterpret_cast<const BYTE*>(der.data()),
                                               size)) {
    return ::testing::AssertionFailure() << "adding the root failed: " << GetLastError();
  }
  return ::testing::AssertionSuccess();
}

class WinHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!env("ZIVUZI_TEST_ROOT_CERT").empty()) {
      root_trusted_ = trust_root(env("ZIVUZI_TEST_ROOT_CERT"));
    }
  }

  void SetUp() override {
    if (env("ZIVUZI_TEST_HTTPS_PORT").empty()) {
      GTEST_SKIP() << "needs the test servers of tests/windows/run-under-wine.sh";
    }
    ASSERT_TRUE(root_trusted_);
  }

  static std::string trusted(const std::string& path) {
    return "https://localhost:" + env("ZIVUZI_TEST_HTTPS_PORT") + path;
  }

  static std::unique_ptr<HttpClient> client(HttpClientOptions options = {}) {
    return make_http_client(options);
  }

  static inline ::testing::AssertionResult root_trusted_ = ::testing::AssertionFailure();
};

TEST_F(WinHttpClientTest, AnswersFromTrustedServerWithStatusHeadersAndBody) {
  auto result = client()->get_all(trusted("/text"), {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->first.status, 200);
  EXPECT_EQ(result->first.header("x-TEST"), "yes");
  EXPECT_EQ(result->first.header("Content-Length"), "26");
  EXPECT_EQ(result->second, "hello from the test server");
}

TEST_F(WinHttpClientTest, SendsUserAgentAndRequestHeaders) {
  HttpClientOptions options;
  options.user_agent = "zivuzi-test/1.0";
  auto result = client(options)->get_all(trusted("/echo"), {{"Accept", "application/json"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->second, "accept=application/json\nuser-agent=zivuzi-test/1.0\n");
}

TEST_F(WinHttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  auto result = client()->get_all(trusted("/missing"), {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->first.status, 404);
  EXPECT_EQ(result->second, "not here");
}

TEST_F(WinHttpClientTest, FollowsRedirectsUpToTheLimit) {
  auto followed = client()->get_all(trusted("/redirect"), {});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->first.status, 200);
  EXPECT_EQ(followed->second, "hello from the test server");

  HttpClientOptions options;
  options.max_redirects = 3;
  EXPECT_FALSE(client(options)->get_all(trusted("/loop"), {}));
}

TEST_F(WinHttpClientTest, RefusesServersItCannotVerify) {
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"certificate from an unknown root",
       "https://localhost:" + env("ZIVUZI_TEST_UNTRUSTED_PORT") + "/text"},
      {"certificate for another host name",
       "https://127.0.0.1:" + env("ZIVUZI_TEST_HTTPS_PORT") + "/text"},
  };
  for (const auto& c : cases) {
    auto result = client()->get_all(c.url, {});
    EXPECT_FALSE(result) << c.what;
    if (!result) {
      EXPECT_FALSE(result.error().message.empty()) << c.what;
    }
  }
}

std::string private_server(const std::string& path) {
  return "https://localhost:" + env("ZIVUZI_TEST_PRIVATE_PORT") + path;
}

TEST_F(WinHttpClientTest, ExtraRootFileTrustsItsServersBesideTheSystemRoots) {
  HttpClientOptions options;
  options.extra_ca_file = env("ZIVUZI_TEST_PRIVATE_ROOT_CERT");
  const std::string urls[] = {private_server("/text"), private_server("/redirect"),
                              trusted("/text")};
  for (const auto& url : urls) {
    auto result = client(options)->get_all(url, {});
    ASSERT_TRUE(result) << url << ": " << result.error().message;
    EXPECT_EQ(result->first.status, 200) << url;
    EXPECT_EQ(result->second, "hello from the test server") << url;
  }

  // Without the file the private root is unknown, as before.
  EXPECT_FALSE(client()->get_all(private_server("/text"), {}));
}

TEST_F(WinHttpClientTest, ExtraRootFileLetsNoOtherServerThrough) {
  const std::string private_root = env("ZIVUZI_TEST_PRIVATE_ROOT_CERT");
  const std::string untrusted_port = env("ZIVUZI_TEST_UNTRUSTED_PORT");
  const struct {
    const char* what;
    std::string root_file;
    std::string url;
  } cases[] = {
      {"certificate of the extra root for another host name", private_root,
       "https://127.0.0.1:" + env("ZIVUZI_TEST_PRIVATE_PORT") + "/text"},
      {"certificate from another unknown root", private_root,
       "https://localhost:" + untrusted_port + "/text"},
      {"root file of another authority", env("ZIVUZI_TEST_UNTRUSTED_CERT"),
       private_server("/text")},
      {"redirect from the private server to an unknown root", private_root,
       private_server("/to/" + untrusted_port)},
      {"redirect from a system-trusted server to an unknown root", private_root,
       trusted("/to/" + untrusted_port)},
      {"root file that does not exist", "Z:/nonexistent/zivuzi-root.pem", private_server("/text")},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.extra_ca_file = c.root_file;
    bool head_seen = false;
    bool body_seen = false;
    auto result = client(options)->get(
        c.url, {}, [&](const HttpResponse&) { return head_seen = true; },
        [&](std::string_view) { return body_seen = true; });
    EXPECT_FALSE(result) << c.what;
    if (!result) {
      EXPECT_FALSE(result.error().message.empty()) << c.what;
    }
    EXPECT_FALSE(head_seen) << c.what;
    EXPECT_FALSE(body_seen) << c.what;
  }
}

TEST_F(WinHttpClientTest, DeliversTheBodyInPiecesAndStopsWhenAsked) {
  std::string body;
  int pieces = 0;
  auto whole = client()->get(
      trusted("/big"), {}, [](const HttpResponse& r) { return r.status == 200; },
      [&](std::string_view piece) {
        body.append(piece);
        ++pieces;
        return true;
      });
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(body.size(), 1024u * 1024u);
  for (std::size_t i = 0; i < body.size(); i += 4099) {
    ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "at " << i;
  }
  EXPECT_GT(pieces, 1);

  bool body_seen = false;
  auto skipped = client()->get(
      trusted("/big"), {}, [](const HttpResponse&) { return false; },
      [&](std::string_view) { return body_seen = true; });
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->status, 200);
  EXPECT_FALSE(body_seen);

  auto aborted =
      client()->get(trusted("/big"), {}, nullptr, [](std::string_view) { return false; });
  EXPECT_FALSE(aborted);
}

TEST_F(WinHttpClientTest, TotalTimeLimitEndsASlowRequest) {
  HttpClientOptions options;
  options.total_timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto result = client(options)->get_all(trusted("/slow"), {});
  // The server answers after 20 s; ending well before that shows the limit ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST_F(WinHttpClientTest, PlainHttpAndLoopbackIgnoreProxyVariables) {
  // A proxy that does not exist: any request sent through it would fail.
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) SetEnvironmentVariableA(name, "http://127.0.0.1:9");
  auto secure = client()->get_all(trusted("/text"), {});
  auto plain = client()->get_all("http://127.0.0.1:" + env("ZIVUZI_TEST_HTTP_PORT") + "/text", {});
  for (const char* name : names) SetEnvironmentVariableA(name, nullptr);
  ASSERT_TRUE(secure) << secure.error().message;
  EXPECT_EQ(secure->second, "hello from the test server");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->second, "hello from the test server");
}

TEST_F(WinHttpClientTest, UnreachableServerIsAnErrorWithTheSystemMessage) {
  auto result = client()->get_all("https://127.0.0.1:9/", {});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
}  // namespace zivuzi::shell
