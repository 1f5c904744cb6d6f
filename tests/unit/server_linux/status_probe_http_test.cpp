#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "scoped_env.hpp"
#include "tests/support/server_fakes.hpp"
#include "zivuzi/status_monitor.hpp"
#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::server {
namespace {

using zivuzi::testing::ScopedEnv;

// A local stand-in for the server's status address on an ephemeral loopback port. `answer` gives
// the status for the n-th probe (from 1).
class StatusServer {
 public:
  explicit StatusServer(std::function<int(int)> answer) : answer_(std::move(answer)) {
    server_.Get("/api/auth/status",
                [this](const httplib::Request& request, httplib::Response& response) {
                  const int n = ++probes_;
                  {
                    std::lock_guard lock(mutex_);
                    if (n == 1) first_request_ = request;
                  }
                  const int status = answer_(n);
                  response.status = status;
                  if (status >= 300 && status < 400) response.set_header("Location", "/ready");
                  response.set_content("{\"authenticated\":false}", "application/json");
                });
    server_.Get("/ready", [this](const httplib::Request&, httplib::Response& response) {
      ++redirect_targets_;
      response.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StatusServer() {
    // stop() does nothing before the accept loop runs, so wait (bounded) until it does.
    for (int i = 0; i < 10'000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  int probes() const { return probes_; }
  int redirect_targets() const { return redirect_targets_; }
  httplib::Request first_request() {
    std::lock_guard lock(mutex_);
    return first_request_;
  }

 private:
  std::function<int(int)> answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> probes_{0};
  std::atomic<int> redirect_targets_{0};
  std::mutex mutex_;
  httplib::Request first_request_;
};

// One probe of the real client against the server on `port`.
bool probe(std::uint16_t port, std::chrono::milliseconds limit = kProbeTimeLimit) {
  return probe_answers(shell::make_http_client, status_probe_address(port), limit);
}

TEST(StatusProbeHttp, DecidesByTheStatusOfRealAnswers) {
  struct Case {
    std::string_view name;
    std::function<int(int)> answer;
    bool answers;
  };
  const Case cases[] = {
      {"200", [](int) { return 200; }, true},
      {"401", [](int) { return 401; }, false},
      {"404", [](int) { return 404; }, false},
      {"500", [](int) { return 500; }, false},
      {"redirect to a 204", [](int) { return 302; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    StatusServer server(c.answer);
    EXPECT_EQ(probe(server.port()), c.answers);
    EXPECT_EQ(server.probes(), 1);
  }
}

TEST(StatusProbeHttp, TheProbeIsAPlainGetWithoutCredentials) {
  StatusServer server([](int) { return 200; });
  probe(server.port());
  const httplib::Request request = server.first_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.get_header_value("Accept"), "*/*");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_FALSE(request.has_header("Cookie"));
  EXPECT_TRUE(request.body.empty());
}

TEST(StatusProbeHttp, AProxyInTheEnvironmentDoesNotStandInTheWay) {
  // Nothing listens on port 9 (discard) of this machine: a probe sent through the proxy fails.
  const char* proxy = "http://127.0.0.1:9";
  ScopedEnv a("http_proxy", proxy);
  ScopedEnv b("HTTP_PROXY", proxy);
  ScopedEnv c("all_proxy", proxy);
  ScopedEnv d("ALL_PROXY", proxy);
  ScopedEnv e("no_proxy", nullptr);
  ScopedEnv f("NO_PROXY", nullptr);
  StatusServer server([](int) { return 200; });
  EXPECT_TRUE(probe(server.port()));
  EXPECT_EQ(server.probes(), 1);
}

TEST(StatusProbeHttp, NothingListeningAndAHolderThatNeverAnswersBothFail) {
  // Take an ephemeral port and free it again, so that nothing listens there.
  std::uint16_t port;
  {
    StatusServer gone([](int) { return 200; });
    port = gone.port();
  }
  EXPECT_FALSE(probe(port));

  // A listener that accepts connections (the system does, from its backlog) and never answers:
  // the probe's own limit ends the request.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_FALSE(probe(ntohs(address.sin_port), std::chrono::milliseconds(300)));
  ::close(holder);
}

}  // namespace
}  // namespace zivuzi::server
