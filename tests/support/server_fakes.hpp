/*
 * Stands in for the network, the delays and the server process, so that supervision can be tested
 * without them. Code under test receives a factory, sink or sleeper made here; each captures its
 * maker by address and writes into it what happened, for the test to read. The maker must
 * therefore stay in place and outlive what it handed out. The child instead shares its counters
 * with the test.
 */
#pragma once
// Fakes for the server-supervision tests: a scripted HTTP client, a sleeper that only counts,
// and a child record that counts terminations.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sleeper.hpp"
#include "shell/child_process.hpp"
#include "shell/http_client.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server::fakes {

// What each probe got, in order; a status, or an error for attempts past the script's end or
// scripted as 0.
struct HttpScript {
  explicit HttpScript(std::vector<int> scripted = {}) : statuses(std::move(scripted)) {}

  std::vector<int> statuses;  // 0 = connection refused
  std::vector<std::string> urls;
  std::vector<shell::HttpClientOptions> options;
  // Filled only for answered attempts, so it can be shorter than urls: statuses {0, 200} give two
  // urls and one entry here.
  std::vector<bool> body_wanted;
  int clients_made = 0;

  shell::HttpClientFactory factory();
};

class ScriptedClient final : public shell::HttpClient {
 public:
  explicit ScriptedClient(HttpScript& script) : script_(script) {}
  Result<shell::HttpResponse> get(const std::string& url, const shell::HttpHeaders& headers,
                                  const shell::HttpHeadHandler& on_head,
                                  const shell::HttpBodyHandler&) override {
    EXPECT_TRUE(headers.empty());
    // Counted before the push, so the first call reads statuses[0]. The count lies in the script,
    // so a new client carries on where the last one stopped.
    const std::size_t attempt = script_.urls.size();
    script_.urls.push_back(url);
    const int status = attempt < script_.statuses.size() ? script_.statuses[attempt] : 0;
    if (status == 0) return fail("Connection refused");
    shell::HttpResponse response;
    response.status = status;
    // What the head handler returns is kept; the body handler is never called.
    script_.body_wanted.push_back(on_head(response));
    return response;
  }

 private:
  HttpScript& script_;
};

inline shell::HttpClientFactory HttpScript::factory() {
  return [this](const shell::HttpClientOptions& o) -> std::unique_ptr<shell::HttpClient> {
    ++clients_made;
    options.push_back(o);
    return std::make_unique<ScriptedClient>(*this);
  };
}

// Both callbacks take the mutex, so they may run on different threads and order still holds one
// sequence.
struct StatusLog {
  std::mutex mutex;
  std::vector<ServerStatus> statuses;
  int update_cycles = 0;
  std::vector<std::string> order;  // "status" and "update" as they happened

  StatusSink sink() {
    return [this](ServerStatus s) {
      std::lock_guard lock(mutex);
      statuses.push_back(s);
      order.push_back("status");
    };
  }
  std::function<void()> update_cycle() {
    return [this] {
      std::lock_guard lock(mutex);
      ++update_cycles;
      order.push_back("update");
    };
  }
};

struct CountingSleeper {
  std::vector<std::chrono::milliseconds> sleeps;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) {
      sleeps.push_back(d);
      return true;
    };
  }
};

// The counters are shared pointers so that a test can read them after the child has been
// destroyed. waits may be null, terminations may not.
class FakeChild final : public shell::ChildProcess {
 public:
  explicit FakeChild(std::shared_ptr<std::atomic<int>> terminations,
                     std::shared_ptr<std::atomic<int>> waits = nullptr)
      : terminations_(std::move(terminations)), waits_(std::move(waits)) {}
  Result<void> terminate() override {
    ++*terminations_;
    return {};
  }
  // Counts the waits; the waiting comes after a termination.
  bool wait_until_gone(std::chrono::milliseconds) override {
    if (waits_) ++*waits_;
    return *terminations_ > 0;
  }
  std::int64_t pid() const override { return 4242; }

 private:
  std::shared_ptr<std::atomic<int>> terminations_;
  std::shared_ptr<std::atomic<int>> waits_;
};

}  // namespace zivuzi::server::fakes
