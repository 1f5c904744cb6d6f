/*
 * Asks the server's status address over HTTP and reduces the outcome to a status number or
 * nothing, with a stricter yes-or-no form built on top.
 */
#include "zivuzi/status_monitor.hpp"

#include "common/format.hpp"
#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::server {

std::string status_probe_address(std::uint16_t port) {
  return format("http://localhost:{}/api/auth/status", port);
}

std::optional<int> probe_status(const shell::HttpClientFactory& factory, const std::string& address,
                                std::chrono::milliseconds limit) {
  shell::HttpClientOptions options;
  options.total_timeout = limit;
  options.stall_timeout = limit;
  options.max_redirects = kProbeMaxRedirects;
  auto client = factory(options);
  // A client that could not be made and a request that failed look the same to the caller:
  // nothing.
  if (!client) return std::nullopt;
  // The head handler declines the body.
  auto response = client->get(
      address, {}, [](const shell::HttpResponse&) { return false; },
      [](std::string_view) { return true; });
  if (!response) return std::nullopt;
  return response->status;
}

bool probe_answers(const shell::HttpClientFactory& factory, const std::string& address,
                   std::chrono::milliseconds limit) {
  const std::optional<int> status = probe_status(factory, address, limit);
  // An error status is an answer but not a success: 503 comes back from probe_status, yet gives
  // false here.
  return status && *status >= 200 && *status <= 299;
}

}  // namespace zivuzi::server
