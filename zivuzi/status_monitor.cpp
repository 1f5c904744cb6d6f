#include "zivuzi/status_monitor.hpp"

#include "common/format.hpp"

namespace zivuzi::server {

std::string status_probe_address(std::uint16_t port) {
  return format("http://localhost:{}/api/auth/status", port);
}

void run_status_monitor(const StatusMonitorSettings& settings, std::stop_token stop) {
  const std::string address = status_probe_address(settings.port);
  shell::HttpClientOptions options;
  options.total_timeout = kProbeTimeLimit;
  options.max_redirects = kProbeMaxRedirects;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    if (!settings.sleep(kProbePause, stop)) return;
    auto client = settings.http_factory(options);
    if (!client) continue;
    // The body is never read: the head handler declines it.
    auto response = client->get(
        address, {}, [](const shell::HttpResponse&) { return false; },
        [](std::string_view) { return true; });
    if (response && response->status >= 200 && response->status <= 299) {
      settings.set_status(ServerStatus::kRunning);
      if (settings.on_running) settings.on_running();
      return;
    }
  }
  settings.set_status(ServerStatus::kFailedToStart);
}

std::jthread start_status_monitor(StatusMonitorSettings settings) {
  return std::jthread([settings = std::move(settings)](std::stop_token stop) {
    try {
      run_status_monitor(settings, stop);
    } catch (...) {
      // Nothing to report to: the monitor writes nowhere, and the status stays as it was.
    }
  });
}

}  // namespace zivuzi::server
