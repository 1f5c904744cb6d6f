#pragma once
// The status probe: one plain GET of the server's status address, answered or not.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/http_client.hpp"

namespace zivuzi::server {

// "http://localhost:<port>/api/auth/status".
std::string status_probe_address(std::uint16_t port);

// Sends one GET to `address` with a client made by `factory` for this request alone: default
// headers, no credentials or cookies, redirects followed (kProbeMaxRedirects), the whole request
// within `limit`. True for a final answer from 200 to 299; its body is never read.
bool probe_answers(const shell::HttpClientFactory& factory, const std::string& address,
                   std::chrono::milliseconds limit);

// The same request; the final answer's HTTP status, or nothing when no answer came.
std::optional<int> probe_status(const shell::HttpClientFactory& factory, const std::string& address,
                                std::chrono::milliseconds limit);

}  // namespace zivuzi::server
