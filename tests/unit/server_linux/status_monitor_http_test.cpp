/*
 * Runs the status monitor with the real HTTP client against a small HTTP server on loopback and
 * checks its verdict, its number of attempts and the request it sends. Each test starts a
 * StatusServer with a function that picks the reply to the n-th probe, then calls monitor() with
 * its port, which blocks until the monitor has decided. The server's handlers run on other threads
 * than the test, so the counters are atomic and the saved request is guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "scoped_env.hpp"
#include "tests/support/server_fakes.hpp"
#include "zivuzi/status_monitor.hpp"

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
                  // The new value is taken from the atomic increment itself, so two requests at
                  // once could not get the same n.
                  const int n = ++probes_;
                  {
                    std::lock_guard lock(mutex_);
                    if (n == 1) first_request_ = request;
                  }
                  const int status = answer_(n);
                  response.status = status;
                  // A 302 sends the client on to /ready, whose 204 then decides the probe. That
                  // second request raises redirect_targets_ and not probes_.
                  if (status >= 300 && status < 400) response.set_header("Location", "/ready");
                  response.set_content("{\"authenticated\":false}", "application/json");
                });
    server_.Get("/ready", [this](const httplib::Request&, httplib::Response& response) {
      ++redirect_targets_;
      response.status = 204;
    });
    // Binding before the thread starts means port_ is set when the constructor returns and is not
    // written again, so port() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the constructor body, when the members declared after thread_ already exist; the
    // handlers use them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StatusServer() {
    // stop() does nothing before the accept loop runs, so wait (bounded) until it does.
    for (int i = 0; i < 10'000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    // Destroying a std::thread that is still joinable ends the process, and the thread uses
    // server_ until the loop returns.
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

struct Outcome {
  std::vector<ServerStatus> statuses;
  int update_cycles = 0;
  std::size_t pauses = 0;
};

// Runs the monitor to its end on the calling thread. The fakes record the statuses, the update
// cycles and each pause, and Outcome takes copies because the fakes end with this function.
Outcome monitor(std::uint16_t port) {
  fakes::StatusLog status;
  fakes::CountingSleeper sleeper;
  run_status_monitor(
      {port, shell::make_http_client, status.sink(), status.update_cycle(), sleeper.sleeper()}, {});
  return {status.statuses, status.update_cycles, sleeper.sleeps.size()};
}

TEST(StatusMonitorHttp, DecidesByTheStatusOfRealAnswers) {
  struct Case {
    std::string_view name;
    std::function<int(int)> answer;
    ServerStatus result;
    int probes;
  };
  // The last two cases mark the limit: with n < 30 the 30th attempt gets 200 and still counts,
  // while with n <= 30 only a 31st would, and the monitor has given up by then.
  const Case cases[] = {
      {"200 at once", [](int) { return 200; }, ServerStatus::kRunning, 1},
      {"always 401", [](int) { return 401; }, ServerStatus::kFailedToStart, 30},
      {"always 404", [](int) { return 404; }, ServerStatus::kFailedToStart, 30},
      {"always 500", [](int) { return 500; }, ServerStatus::kFailedToStart, 30},
      {"redirect to a 204", [](int) { return 302; }, ServerStatus::kRunning, 1},
      {"ready on attempt 30", [](int n) { return n < 30 ? 503 : 200; }, ServerStatus::kRunning, 30},
      {"ready after attempt 30", [](int n) { return n <= 30 ? 503 : 200; },
       ServerStatus::kFailedToStart, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    StatusServer server(c.answer);
    const Outcome outcome = monitor(server.port());
    EXPECT_EQ(outcome.statuses, std::vector<ServerStatus>{c.result});
    EXPECT_EQ(outcome.update_cycles, c.result == ServerStatus::kRunning ? 1 : 0);
    EXPECT_EQ(server.probes(), c.probes);
    // There is one pause per attempt, even when the first succeeds: "200 at once" expects 1 probe
    // and 1 pause, "always 401" expects 30 of both.
    EXPECT_EQ(outcome.pauses, static_cast<std::size_t>(c.probes));
  }
}

TEST(StatusMonitorHttp, TheProbeIsAPlainGetWithoutCredentials) {
  StatusServer server([](int) { return 200; });
  monitor(server.port());
  const httplib::Request request = server.first_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.get_header_value("Accept"), "*/*");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_FALSE(request.has_header("Cookie"));
  EXPECT_TRUE(request.body.empty());
}

TEST(StatusMonitorHttp, AProxyInTheEnvironmentDoesNotStandInTheWay) {
  // Nothing listens on port 9 (discard) of this machine: a probe sent through the proxy fails.
  const char* proxy = "http://127.0.0.1:9";
  ScopedEnv a("http_proxy", proxy);
  ScopedEnv b("HTTP_PROXY", proxy);
  ScopedEnv c("all_proxy", proxy);
  ScopedEnv d("ALL_PROXY", proxy);
  ScopedEnv e("no_proxy", nullptr);
  ScopedEnv f("NO_PROXY", nullptr);
  StatusServer server([](int) { return 200; });
  const Outcome outcome = monitor(server.port());
  EXPECT_EQ(outcome.statuses, std::vector<ServerStatus>{ServerStatus::kRunning});
  EXPECT_EQ(server.probes(), 1);
}

TEST(StatusMonitorHttp, NothingListeningMeansThirtyFailedAttempts) {
  // Take an ephemeral port and free it again, so that nothing listens there.
  std::uint16_t port;
  {
    StatusServer gone([](int) { return 200; });
    port = gone.port();
  }
  const Outcome outcome = monitor(port);
  EXPECT_EQ(outcome.statuses, std::vector<ServerStatus>{ServerStatus::kFailedToStart});
  // A refused connection uses up an attempt just as an error status does, so the monitor also
  // gives up after 30 here.
  EXPECT_EQ(outcome.pauses, 30u);
  EXPECT_EQ(outcome.update_cycles, 0);
}

}  // namespace
}  // namespace zivuzi::server
