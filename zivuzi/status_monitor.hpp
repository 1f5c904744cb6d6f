#pragma once
// The status monitor: probes the server's local HTTP interface until it answers, and reports
// "running" (then starts the update cycle) or, after the last attempt, "failed to start".

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/sleeper.hpp"
#include "shell/http_client.hpp"
#include "zivuzi/server_constants.hpp"

namespace zivuzi::server {

inline constexpr int kProbeAttempts = 30;
inline constexpr std::chrono::milliseconds kProbePause{1000};
inline constexpr std::chrono::seconds kProbeTimeLimit{30};
inline constexpr long kProbeMaxRedirects = 10;

// "http://localhost:<port>/api/auth/status".
std::string status_probe_address(std::uint16_t port);

struct StatusMonitorSettings {
  std::uint16_t port = kZivuziPort;
  // A new client is made for each attempt and dropped after it.
  shell::HttpClientFactory http_factory;
  StatusSink set_status;
  // Called once, after "running" has been reported: starts the update cycle.
  std::function<void()> on_running;
  Sleeper sleep = sleep_for;
};

// Up to kProbeAttempts times: sleep kProbePause, then send one GET to the probe address. The
// first answer from 200 to 299 reports kRunning and calls on_running; after the last failed
// attempt it reports kFailedToStart. Failed requests and other statuses leave no trace. A stop
// request ends it between attempts without reporting anything.
void run_status_monitor(const StatusMonitorSettings& settings, std::stop_token stop);

// Runs the monitor on a thread of its own. Destroying the thread asks it to stop and waits; the
// program detaches it instead.
std::jthread start_status_monitor(StatusMonitorSettings settings);

}  // namespace zivuzi::server
