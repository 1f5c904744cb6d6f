// The libcurl client against real local HTTP and HTTPS servers.

#include "shell/http_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.hpp"

namespace zivuzi::shell {
namespace {

using test::ClosedPort;
using test::LocalServer;

// Adds the test server's own root certificate to the trusted ones. Without it an HTTPS request to
// the server ends in a certificate error, as the "root not trusted" case below shows.
HttpClientOptions trusting(const LocalServer& server) {
  HttpClientOptions options;
  options.extra_ca_file = server.ca_file();
  return options;
}

TEST(HttpClient, SendsHeadersAndReturnsStatusHeadersAndBody) {
  // The handler writes to these through references, so they are declared before the server and
  // outlive it.
  std::string seen_accept, seen_agent, seen_custom;
  LocalServer server;
  server.routes().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.get_header_value("Accept");
    seen_agent = req.get_header_value("User-Agent");
    seen_custom = req.get_header_value("X-Custom");
    res.status = 203;
    res.set_header("X-Answer", "forty two");
    res.set_content("hello body", "text/plain");
  });
  server.start();

  HttpClientOptions options = trusting(server);
  options.user_agent = "Zivuzi-Test/9.9";
  auto result = make_http_client(options)->get_all(
      server.url("/hello"), {{"Accept", "application/json"}, {"X-Custom", "1"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->first.status, 203);
  // Asked for in another case than the server sent, to show that the lookup ignores case on a real
  // answer too.
  EXPECT_EQ(result->first.header("x-ANSWER"), "forty two");
  EXPECT_EQ(result->first.header("Content-Type"), "text/plain");
  EXPECT_FALSE(result->first.header("X-Missing"));
  EXPECT_EQ(result->second, "hello body");
  EXPECT_EQ(seen_accept, "application/json");
  EXPECT_EQ(seen_agent, "Zivuzi-Test/9.9");
  EXPECT_EQ(seen_custom, "1");
}

TEST(HttpClient, PlainHttpServerWorksAndDefaultAcceptIsAnyType) {
  std::string seen_accept;
  LocalServer server(LocalServer::Scheme::kHttp);
  server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen_accept = req.get_header_value("Accept");
    res.set_content("plain", "text/plain");
  });
  server.start();
  // Default options are enough, since no certificate is involved. No Accept header is passed
  // either, so the server sees the client's own default.
  auto result = make_http_client({})->get_all(server.url("/"), {});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->first.status, 200);
  EXPECT_EQ(result->second, "plain");
  EXPECT_EQ(seen_accept, "*/*");
}

// Covers the two separate checks on a certificate. In the second row the root is trusted, so only
// the name mismatch can make the request fail.
TEST(HttpClient, RefusesServersWhoseCertificateIsNotTrusted) {
  struct Case {
    const char* name;
    const char* subject_alt_names;
    bool trust_test_root;
  };
  const Case cases[] = {
      {"root not trusted", "DNS:localhost,IP:127.0.0.1", false},
      {"name does not match", "DNS:elsewhere.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays false only if the client gives up during the handshake. An error alone would not show
    // that no request had been sent.
    bool reached = false;
    LocalServer server(LocalServer::Scheme::kHttps, c.subject_alt_names);
    server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
      reached = true;
      res.set_content("secret", "text/plain");
    });
    server.start();
    HttpClientOptions options = c.trust_test_root ? trusting(server) : HttpClientOptions{};
    auto result = make_http_client(options)->get_all(server.url("/"), {});
    ASSERT_FALSE(result);
    // The message has to name both the address and the cause, so that a user can tell which server
    // was refused and why.
    EXPECT_NE(result.error().message.find(server.url("/")), std::string::npos)
        << result.error().message;
    EXPECT_NE(result.error().message.find("certificate"), std::string::npos)
        << result.error().message;
    EXPECT_FALSE(reached);
  }
}

TEST(HttpClient, ExtraRootFileErrorsAreClear) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string not_pem = (dir.path() / "not.pem").string();
  {
    std::FILE* f = std::fopen(not_pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a certificate\n", f);
    std::fclose(f);
  }
  struct Case {
    std::string file;
    const char* expected;
  };
  const Case cases[] = {
      {missing, "cannot read the extra trusted root certificate file"},
      {not_pem, "holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.extra_ca_file = c.file;
    // The expected text speaks of the file, so the request has to fail because of the file and not
    // because of the address it names.
    auto result = make_http_client(options)->get_all("https://127.0.0.1:1/", {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.expected), std::string::npos) << result.error().message;
    // With the path in the message the user can see which setting to correct.
    EXPECT_NE(result.error().message.find(c.file), std::string::npos);
  }
}

// From /one to /final there are two redirects, so a limit of 2 is just enough. A limit of 1 fails
// at the second hop and 0 at the first.
TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  LocalServer server;
  server.routes().Get("/one", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/two", 302);
    // This header and the body below belong to the first hop only. The caller must see neither of
    // them, just the head and the empty body of the final answer.
    res.set_header("X-Hop", "one");
    res.set_content("moved to /two", "text/plain");
  });
  server.routes().Get("/two", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 307);
  });
  server.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("X-Final", "yes");
  });
  server.start();

  struct Case {
    long max_redirects;
    bool ok;
  };
  for (const Case c : {Case{10, true}, Case{2, true}, Case{1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.max_redirects);
    HttpClientOptions options = trusting(server);
    options.max_redirects = c.max_redirects;
    auto result = make_http_client(options)->get_all(server.url("/one"), {});
    // The message is read only when there is no result, because a successful one has no error to
    // show.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message);
    if (c.ok) {
      EXPECT_EQ(result->first.status, 204);
      EXPECT_EQ(result->first.header("X-Final"), "yes");
      EXPECT_FALSE(result->first.header("X-Hop")) << "headers of a redirect must not leak";
      EXPECT_EQ(result->second, "");
    } else {
      EXPECT_NE(result.error().message.find("redirect"), std::string::npos)
          << result.error().message;
    }
  }
}

TEST(HttpClient, RedirectsOnlyToWebAddresses) {
  LocalServer server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.start();
  auto result = make_http_client(trusting(server))->get_all(server.url("/"), {});
  ASSERT_FALSE(result);

  // The same addresses are refused when the caller asks for them directly, and the message repeats
  // the text that was given.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    auto direct = make_http_client({})->get_all(url, {});
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find(url), std::string::npos) << direct.error().message;
  }
}

TEST(HttpClient, HttpsRequestsNeverFollowARedirectToPlainHttp) {
  LocalServer plain(LocalServer::Scheme::kHttp);
  plain.routes().Get("/package", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("unsigned bytes", "application/octet-stream");
  });
  plain.start();
  LocalServer secure;
  secure.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    // The address is worked out when the request arrives, by which time both servers have been
    // started.
    res.set_redirect(plain.url("/package"), 302);
  });
  secure.routes().Get("/across", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.url("/final"), 302);
  });
  secure.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  secure.start();

  auto client = make_http_client(trusting(secure));
  auto downgraded = client->get_all(secure.url("/down"), {});
  ASSERT_FALSE(downgraded) << "followed a redirect from https to http";
  // The same client follows a redirect that stays on HTTPS, so the failure above comes from the
  // change of scheme and not from redirects being off.
  auto secure_hop = client->get_all(secure.url("/across"), {});
  ASSERT_TRUE(secure_hop) << secure_hop.error().message;
  EXPECT_EQ(secure_hop->second, "ok");
  // Plain requests (the local status probe) may still be redirected.
  LocalServer probe(LocalServer::Scheme::kHttp);
  probe.routes().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/package"), 302);
  });
  probe.start();
  auto plain_hop = make_http_client({})->get_all(probe.url("/a"), {});
  ASSERT_TRUE(plain_hop) << plain_hop.error().message;
  EXPECT_EQ(plain_hop->second, "unsigned bytes");
}

// A handler that holds its answer until the test lets it go, so a time limit can expire without
// the test depending on how long anything takes.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so a gate that is already
    // open lets the caller straight through and a spurious wake-up does not.
    cv_.wait(lock, [this] { return open_; });
  }
  // Waits at most `limit`; whether the gate was opened.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns the condition's value when the wait ends: true if the gate is open, false if the
    // time ran out first.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }
  // The flag changes under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notification. Nothing closes the gate again, so later waits return at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HttpClient, TotalTimeLimitEndsAStalledRequest) {
  // Declared before the server because the handler refers to it; locals are destroyed in reverse
  // order, so the gate goes last.
  Gate gate;
  LocalServer server;
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpClientOptions options = trusting(server);
  options.total_timeout = std::chrono::milliseconds(200);
  auto result = make_http_client(options)->get_all(server.url("/stall"), {});
  // Has to come before the assertion, which leaves the test when it fails. The handler waits
  // without a limit and would otherwise stay blocked.
  gate.open();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

// A TCP server on 127.0.0.1 that accepts connections and never sends a byte. It lets them go
// when it goes, or after 20 seconds, so that a client without a stall limit fails the test with
// another error instead of hanging it.
class SilentServer {
 public:
  SilentServer() {
    // With the close-on-exec flag, programs started by the test process do not inherit the socket
    // and cannot keep it open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, which asks the system for a free one, and getsockname
    // then reads back the one chosen. The calls depend on each other in this order, and the first
    // that fails ends the chain.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the silent server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Accepted connections are kept open until the end. Closing one would give the client an
      // error straight away instead of the silence it is meant to meet.
      std::vector<int> held;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 milliseconds, so the loop looks at the stop flag and the deadline
        // regularly and accept4 is called only when a connection is waiting.
        if (::poll(&p, 1, 50) == 1) {
          if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) held.push_back(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~SilentServer() {
    // The thread polls the listening socket, so it has to finish before that socket is closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Set by the thread that destroys the server and read by the accepting one, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Each case falls silent at a later stage: before the TLS handshake, before a plain answer, before
// the response head and in the middle of the body. The stall limit has to work in all of them.
TEST(HttpClient, StallTimeEndsARequestWhenNothingArrives) {
  Gate gate;  // held shut until the client has given up
  LocalServer server;
  server.routes().Get("/no-answer", [&](const httplib::Request&, httplib::Response& res) {
    // The limit keeps a client that never gives up from hanging the test; it would get the late
    // answer and fail the check.
    gate.wait_for(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  server.routes().Get("/half-body", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes but sends 1000, so the client knows that more is due and goes on
    // waiting.
    res.set_content_provider(100000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Called again for the rest of the body, it blocks. Once the gate
                               // opens it returns false, which breaks the transfer off and lets
                               // the handler end.
                               if (offset > 0) return !gate.wait_for(std::chrono::seconds(20));
                               return sink.write(std::string(1000, 'x').data(), 1000);
                             });
  });
  server.start();
  SilentServer silent;

  const std::chrono::milliseconds stall(300);
  // Which of the two applies depends on how far the request got: "sending" up to the response
  // head, "reading" once the body has begun.
  const std::string sending = "error sending request for url (";
  const std::string reading = "error reading the response body from url (";
  const struct {
    const char* what;
    std::string url;
    std::string error_start;
  } cases[] = {
      {"connection accepted, no TLS handshake", silent.url("https"), sending},
      {"connection accepted, no answer to the request", silent.url("http"), sending},
      {"request taken, no response head", server.url("/no-answer"), sending},
      {"head and part of the body, then nothing", server.url("/half-body"), reading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientOptions options = trusting(server);
    options.stall_timeout = stall;
    auto result = make_http_client(options)->get_all(c.url, {});
    ASSERT_FALSE(result);
    // Compared as a whole, so the prefix, the address and the limit in milliseconds all have to be
    // right.
    EXPECT_EQ(result.error().message,
              c.error_start + c.url + "): no data received for 300 milliseconds");
  }
  // Releases the handlers still waiting, so that they need not sit out their 20 seconds before the
  // server can stop.
  gate.open();
}

TEST(HttpClient, SlowButMovingTransferOutlastsTheStallTime) {
  // Twenty pieces 100 ms apart: the whole takes about twice the stall time, each gap a tenth.
  LocalServer server;
  server.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(20 * 10, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first piece goes out at once, which leaves 19 pauses of 100
                               // ms, about 1.9 seconds in total against a limit of 1 second. The
                               // limit must therefore start again whenever data arrives.
                               if (offset > 0) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               }
                               return sink.write("0123456789", 10);
                             });
  });
  server.start();
  HttpClientOptions options = trusting(server);
  options.stall_timeout = std::chrono::milliseconds(1000);
  int pieces = 0;
  std::string body;
  // The null head handler shows that a caller interested only in the body may leave it out.
  auto result = make_http_client(options)->get(server.url("/trickle"), {}, nullptr,
                                               [&](std::string_view piece) {
                                                 ++pieces;
                                                 body.append(piece);
                                                 return true;
                                               });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(body.size(), 200u);
  EXPECT_GT(pieces, 1);
}

TEST(HttpClient, DeliversTheBodyPieceByPieceAfterTheHead) {
  // Large enough to need several reads, and the odd 17 bytes make it unlikely that the end falls
  // on a buffer boundary.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  LocalServer server;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.start();

  int heads = 0, pieces = 0;
  std::string received;
  auto result = make_http_client(trusting(server))
                    ->get(
                        server.url("/big"), {},
                        [&](const HttpResponse& head) {
                          ++heads;
                          EXPECT_EQ(head.status, 200);
                          EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
                          // No part of the body may be delivered before the head, since callers
                          // decide from the head what to do with the body.
                          EXPECT_EQ(pieces, 0);
                          return true;
                        },
                        [&](std::string_view piece) {
                          ++pieces;
                          received.append(piece);
                          return true;
                        });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_GT(pieces, 1);
  // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both strings of three
  // megabytes on a mismatch.
  EXPECT_TRUE(received == big);
}

// The two handlers treat false differently: from the head handler it means that the body is not
// wanted and the call succeeds, from the body handler it stops the transfer with an error. One
// client serves all the requests, so a transfer cut short must not spoil the next.
TEST(HttpClient, HandlersCanSkipOrRefuseTheBody) {
  LocalServer server;
  server.routes().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  server.routes().Get("/empty",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  auto client = make_http_client(trusting(server));

  int pieces = 0;
  // The comma operator counts the piece and then returns true, which asks for more.
  auto count = [&](std::string_view) { return ++pieces, true; };
  auto skipped = client->get(
      server.url("/body"), {}, [](const HttpResponse&) { return false; }, count);
  // Status 404 is an answer like any other; the client reports errors only when the exchange
  // itself fails.
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->status, 404);
  EXPECT_EQ(pieces, 0);

  auto refused = client->get(
      server.url("/body"), {}, [](const HttpResponse&) { return true; },
      [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("stopped"), std::string::npos) << refused.error().message;

  int heads = 0;
  auto empty = client->get(
      server.url("/empty"), {},
      [&](const HttpResponse& head) {
        ++heads;
        EXPECT_EQ(head.status, 204);
        return true;
      },
      count);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(heads, 1);
  // Still zero from the first request, as neither the skipped body nor the empty one calls this
  // handler.
  EXPECT_EQ(pieces, 0);
}

TEST(HttpClient, UnreachableServerGivesTheConnectionError) {
  ClosedPort closed;
  for (const char* scheme : {"http", "https"}) {
    auto result = make_http_client({})->get_all(closed.url(scheme) + "/", {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("error sending request for url (" + closed.url(scheme)),
              std::string::npos)
        << result.error().message;
    // Leaves out the first letter so that both "Connect" and "connect" match, whichever the
    // library's message uses.
    EXPECT_NE(result.error().message.find("onnect"), std::string::npos) << result.error().message;
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, which may invalidate the pointer from getenv. A
    // variable that was not set is saved as nullopt, so that it is removed afterwards and not left
    // behind empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Goes backwards so that a variable set more than once ends with its first saved value. The
    // proxy test below sets no_proxy to "" and later to a host: undoing gives "" first and then
    // the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, LoopbackRequestsBypassAProxyFromTheEnvironment) {
  // Nothing answers at this address, so a request that succeeds cannot have gone through the
  // proxy.
  ClosedPort dead_proxy;
  ScopedEnv env;
  // HTTP_PROXY in capitals is missing because libcurl ignores that spelling; for plain HTTP it
  // reads only the lower-case name.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, dead_proxy.url());
  }
  // Cleared so that an exception set on the machine running the tests cannot bring about the
  // bypass by itself.
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");

  LocalServer https_server;
  LocalServer http_server(LocalServer::Scheme::kHttp);
  for (LocalServer* s : {&https_server, &http_server}) {
    s->routes().Get("/api/auth/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    s->start();
  }
  // Loopback is tried both as an address and as the name "localhost".
  const std::string urls[] = {
      https_server.url("/api/auth/status"),
      http_server.url("/api/auth/status"),
      "http://localhost:" + std::to_string(http_server.port()) + "/api/auth/status",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto result = make_http_client(trusting(https_server))->get_all(url, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->first.status, 200);
  }

  // Other hosts do go through the proxy: the failure is the dead proxy's.
  auto remote = make_http_client({})->get_all("http://zivuzi-remote.invalid/", {});
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().message.find(std::to_string(dead_proxy.port())), std::string::npos)
      << remote.error().message;

  // The user's own no-proxy entries still apply next to the loopback ones.
  env.set("no_proxy", "zivuzi-remote.invalid");
  // This fails as well, because the name has no address, but the proxy's port is absent from the
  // message: the request no longer went that way.
  auto direct = make_http_client({})->get_all("http://zivuzi-remote.invalid/", {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message.find(std::to_string(dead_proxy.port())), std::string::npos)
      << direct.error().message;
}

// The test proxy of tests/support/auth_proxy.py, run as a child process: it asks for Basic
// credentials and reaches only 127.0.0.1, whatever host a request names.
class AuthProxy {
 public:
  AuthProxy(const std::string& username, const std::string& password) {
    const std::string script = ZIVUZI_SOURCE_DIR "/tests/support/auth_proxy.py";
    // The proxy reports its port through this file, which the loop below polls.
    const std::string port_file = (dir_.path() / "port").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), log_file().c_str(),
               username.c_str(), password.c_str(), nullptr);
      ::_exit(127);
    }
    // Up to 1000 tries 10 ms apart, so about ten seconds. While the file is missing or empty the
    // read fails and port_ stays 0, which keeps the loop going.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("the test proxy did not start");
  }
  // Waiting for the child after the signal leaves no zombie behind. It also means that the child
  // has ended before dir_, which holds its files, is destroyed after this body.
  ~AuthProxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  AuthProxy(const AuthProxy&) = delete;
  AuthProxy& operator=(const AuthProxy&) = delete;

  int port() const { return port_; }
  // The requests the proxy saw, one "METHOD HOST:PORT none|good|wrong" line each.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // Read afresh on each call. The file keeps growing while the proxy runs, so a caller
    // interested in one request has to skip the earlier lines.
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_file() const { return (dir_.path() / "log").string(); }

  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(HttpClient, ProxyCredentialsFromTheVariableAnswerTheProxysChallenge) {
  // A name that is not loopback, so the request goes through the proxy, which takes it to the
  // local server.
  const std::string names = "DNS:proxied.zivuzi.test,DNS:localhost,IP:127.0.0.1";
  LocalServer https_server(LocalServer::Scheme::kHttps, names);
  LocalServer http_server(LocalServer::Scheme::kHttp);
  for (LocalServer* s : {&https_server, &http_server}) {
    s->routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // The proxy's credentials are for the proxy alone.
      res.set_content(req.has_header("Proxy-Authorization") ? "leaked" : "hello", "text/plain");
    });
    s->start();
  }
  // Contains "@", ":" and "%", which have a meaning of their own in a URL. They are written as
  // %40, %3A and %25 in the proxy address below, and the client has to decode them before
  // answering.
  const std::string password = "p@ss:w%rd";
  AuthProxy proxy("zivuzi-test", password);
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string with_credentials = "http://zivuzi-test:p%40ss%3Aw%25rd@" + proxy_at;
  const std::string https_target = "proxied.zivuzi.test:" + std::to_string(https_server.port());
  const std::string http_target = "proxied.zivuzi.test:" + std::to_string(http_server.port());

  const struct {
    const char* what;
    const char* variable;
    std::string proxy_url;
    std::string url;
    // The lines expected for this request alone. The first attempt carries no credentials
    // ("none"); only after the proxy has asked for them does a second one follow, marked "good" or
    // "wrong".
    std::vector<std::string> proxy_log;
    bool answered;
  } cases[] = {
      {"https through a tunnel",
       "https_proxy",
       with_credentials,
       "https://" + https_target + "/hello",
       {"CONNECT " + https_target + " none", "CONNECT " + https_target + " good"},
       true},
      {"plain http",
       "http_proxy",
       with_credentials,
       "http://" + http_target + "/hello",
       {"GET " + http_target + " none", "GET " + http_target + " good"},
       true},
      {"wrong password",
       "https_proxy",
       "http://zivuzi-test:p%40ss@" + proxy_at,
       "https://" + https_target + "/hello",
       {"CONNECT " + https_target + " none", "CONNECT " + https_target + " wrong"},
       false},
      {"no credentials",
       "https_proxy",
       "http://" + proxy_at,
       "https://" + https_target + "/hello",
       {"CONNECT " + https_target + " none"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the proxy variable of one row is gone before the next row sets
    // its own.
    ScopedEnv env;
    env.set("no_proxy", "");
    env.set("NO_PROXY", "");
    env.set(c.variable, c.proxy_url);
    // The log covers all the cases so far. Its length before the request marks where this case's
    // lines begin, and the older ones are cut off below.
    const std::size_t seen = proxy.log().size();
    auto result = make_http_client(trusting(https_server))->get_all(c.url, {});
    auto log = proxy.log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(seen));
    EXPECT_EQ(log, c.proxy_log);
    if (c.answered) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->first.status, 200);
      EXPECT_EQ(result->second, "hello");
    } else if (result) {
      EXPECT_EQ(result->first.status, 407);
    } else {
      // Both passwords used here begin with these characters, so neither may appear in the error,
      // decoded or in the escaped form checked next.
      EXPECT_EQ(result.error().message.find("p@ss"), std::string::npos) << result.error().message;
      EXPECT_EQ(result.error().message.find("p%40ss"), std::string::npos) << result.error().message;
    }
  }
}

}  // namespace
}  // namespace zivuzi::shell
