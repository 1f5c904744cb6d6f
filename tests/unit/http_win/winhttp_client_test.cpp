// The WinHTTP client against real local servers started by tests/windows/run-under-wine.sh:
// a trusted HTTPS server (its root is added to this prefix's root store here), an HTTPS server
// with a certificate nobody trusts, an HTTPS server whose private root is not in the store but
// can be given as an extra root file, and a plain HTTP server.

// clang-format off
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
      {"expired certificate from the trusted root",
       "https://localhost:" + env("ZIVUZI_TEST_EXPIRED_PORT") + "/text"},
  };
  for (const auto& c : cases) {
    auto result = client()->get_all(c.url, {});
    EXPECT_FALSE(result) << c.what;
    if (!result) {
      EXPECT_FALSE(result.error().message.empty()) << c.what;
      // What the user is told rests on it: the certificate was refused, not the server missed.
      EXPECT_EQ(result.error().kind, ErrorKind::kCertificate)
          << c.what << ": " << result.error().message;
    }
  }
  // Refused for its certificate (only its dates are wrong), not for some other fault.
  auto expired = client()->get_all(cases[2].url, {});
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message.find("certificate"), std::string::npos)
      << expired.error().message;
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
    ErrorKind kind;
  } cases[] = {
      {"certificate of the extra root for another host name", private_root,
       "https://127.0.0.1:" + env("ZIVUZI_TEST_PRIVATE_PORT") + "/text", ErrorKind::kCertificate},
      {"certificate from another unknown root", private_root,
       "https://localhost:" + untrusted_port + "/text", ErrorKind::kCertificate},
      {"root file of another authority", env("ZIVUZI_TEST_UNTRUSTED_CERT"), private_server("/text"),
       ErrorKind::kCertificate},
      {"redirect from the private server to an unknown root", private_root,
       private_server("/to/" + untrusted_port), ErrorKind::kCertificate},
      {"redirect from a system-trusted server to an unknown root", private_root,
       trusted("/to/" + untrusted_port), ErrorKind::kCertificate},
      {"expired certificate of the extra root", private_root,
       "https://localhost:" + env("ZIVUZI_TEST_PRIVATE_EXPIRED_PORT") + "/text",
       ErrorKind::kCertificate},
      {"root file that does not exist", "Z:/nonexistent/zivuzi-root.pem", private_server("/text"),
       ErrorKind::kOther},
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
      EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error().message;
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
  EXPECT_EQ(result.error().kind, ErrorKind::kUnreachable) << result.error().message;
}

TEST_F(WinHttpClientTest, StallTimeEndsARequestWhenNothingArrives) {
  const std::string silent_port = env("ZIVUZI_TEST_SILENT_PORT");
  const struct {
    const char* what;
    std::string url;
    bool before_head;
  } cases[] = {
      {"connection accepted, no TLS handshake", "https://localhost:" + silent_port + "/", true},
      {"connection accepted, no answer to the request", "http://127.0.0.1:" + silent_port + "/",
       true},
      {"request taken, no response head", trusted("/slow"), true},
      {"head and part of the body, then nothing", trusted("/half-body"), false},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.stall_timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto result = client(options)->get_all(c.url, {});
    // The servers keep silent for 20 s; ending well before that shows the stall time ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.what;
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().message.find("no data received for 300 milliseconds"),
              std::string::npos)
        << c.what << ": " << result.error().message;
    // Silent before any answer, the server is one that could not be reached.
    if (c.before_head) {
      EXPECT_EQ(result.error().kind, ErrorKind::kUnreachable)
          << c.what << ": " << result.error().message;
    }
  }
}

TEST_F(WinHttpClientTest, SlowButMovingTransferOutlastsTheStallTime) {
  // Twenty pieces 100 ms apart: the whole takes about twice the stall time, each gap a tenth.
  HttpClientOptions options;
  options.stall_timeout = std::chrono::milliseconds(1000);
  auto result = client(options)->get_all(trusted("/trickle"), {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->second.size(), 200u);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(WinHttpClientTest, NoRequestReachesAServerOutsideTheExtraRoot) {
  // The recording server's certificate is from a root neither the system nor the extra root
  // file knows. It notes each connection, its TLS handshake and every byte that arrives after.
  const std::string record_log = env("ZIVUZI_TEST_RECORD_LOG");
  const std::string record_port = env("ZIVUZI_TEST_RECORD_PORT");
  const struct {
    const char* what;
    std::string root_file;
    std::string url;
  } cases[] = {
      {"no extra root", "", "https://localhost:" + record_port + "/?target=windows"},
      {"extra root of another authority", env("ZIVUZI_TEST_PRIVATE_ROOT_CERT"),
       "https://localhost:" + record_port + "/?target=windows"},
      {"redirect from the extra root's server", env("ZIVUZI_TEST_PRIVATE_ROOT_CERT"),
       private_server("/to/" + record_port)},
  };
  for (const auto& c : cases) {
    const std::size_t before = read_lines(record_log).size();
    HttpClientOptions options;
    options.user_agent = "zivuzi-test/1.0";
    options.extra_ca_file = c.root_file;
    auto result = client(options)->get_all(c.url, {{"Accept", "application/json"}});
    EXPECT_FALSE(result) << c.what;
    // The server notes "closed" once the client has gone; wait for every connection to end.
    std::vector<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      seen = read_lines(record_log);
      seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
      if (std::count(seen.begin(), seen.end(), "accepted") > 0 &&
          std::count(seen.begin(), seen.end(), "accepted") ==
              std::count(seen.begin(), seen.end(), "closed")) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string record;
    for (const auto& line : seen) record += line + "\n";
    // The client did reach the server and finished the handshake, and sent nothing over it.
    EXPECT_NE(record.find("handshake done"), std::string::npos) << c.what << ":\n" << record;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "accepted"),
              std::count(seen.begin(), seen.end(), "closed"))
        << c.what << ":\n"
        << record;
    EXPECT_EQ(record.find("received"), std::string::npos) << c.what << ":\n" << record;
  }
}

TEST_F(WinHttpClientTest, ProxyCredentialsFromTheVariableAnswerTheProxysChallenge) {
  // A name that is not loopback, so the request goes through the proxy, which takes it to the
  // local server. Plain HTTP only: Wine's WinHTTP does not report a proxy's 407 to a tunnel
  // (CONNECT) request but starts TLS on the refused connection, so HTTPS through a proxy that asks
  // for credentials cannot be tried here (the Linux client's test covers that case).
  const std::string proxy_log = env("ZIVUZI_TEST_PROXY_LOG");
  const std::string proxy_at = "127.0.0.1:" + env("ZIVUZI_TEST_PROXY_PORT");
  // The password of the test proxy, "p@ss:w%rd", percent-encoded as a URL carries it.
  ASSERT_EQ(env("ZIVUZI_TEST_PROXY_PASSWORD"), "p@ss:w%rd");
  const std::string user = env("ZIVUZI_TEST_PROXY_USER");
  const std::string target = "proxied.zivuzi.test:" + env("ZIVUZI_TEST_HTTP_PORT");
  const struct {
    const char* what;
    std::string proxy_url;
    const char* last_verdict;  // of the last request the proxy saw; all before it had none
    bool answered;
  } cases[] = {
      {"credentials given", "http://" + user + ":p%40ss%3Aw%25rd@" + proxy_at, "good", true},
      {"wrong password", "http://" + user + ":p%40ss@" + proxy_at, "wrong", false},
      {"no credentials", "http://" + proxy_at, "none", false},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableA("http_proxy", c.proxy_url.c_str());
    const std::size_t before = read_lines(proxy_log).size();
    auto result = client()->get_all("http://" + target + "/echo", {});
    SetEnvironmentVariableA("http_proxy", nullptr);
    auto seen = read_lines(proxy_log);
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    // Credentials go out only after the proxy has asked (Wine's WinHTTP sends the first try twice).
    ASSERT_GE(seen.size(), 1u) << c.what;
    std::vector<std::string> expected(seen.size() - 1, "GET " + target + " none");
    expected.push_back("GET " + target + " " + c.last_verdict);
    if (std::string_view(c.last_verdict) != "none") {
      EXPECT_GE(seen.size(), 2u) << c.what;
    }
    EXPECT_EQ(seen, expected) << c.what;
    if (c.answered) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message;
      EXPECT_EQ(result->first.status, 200) << c.what;
      EXPECT_TRUE(result->second.starts_with("accept=")) << c.what << ": " << result->second;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_NE(result.error().message.find("407"), std::string::npos)
          << c.what << ": " << result.error().message;
      EXPECT_EQ(result.error().message.find("p@ss"), std::string::npos) << result.error().message;
      EXPECT_EQ(result.error().message.find("p%40ss"), std::string::npos) << result.error().message;
    }
  }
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
  const char* urls[] = {"https://127.0.0.1:9/", "https://zivuzi-no-such-host.invalid/"};
  for (const char* url : urls) {
    auto result = client()->get_all(url, {});
    ASSERT_FALSE(result) << url;
    EXPECT_FALSE(result.error().message.empty()) << url;
    EXPECT_EQ(result.error().kind, ErrorKind::kUnreachable)
        << url << ": " << result.error().message;
  }
}

}  // namespace
}  // namespace zivuzi::shell
