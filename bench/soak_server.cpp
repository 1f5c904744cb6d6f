// Stand-in server for bench/soak, placed beside the program as `hublet`. What it does is chosen
// by SOAK_MODE (the program hands its own environment on to the server):
//
//   serve  answers every HTTP request on 127.0.0.1 and ::1 at PORT with 200, until killed;
//          each request appends a line to SOAK_DIR/requests
//   flood  serves as well (the program ends a server that never answers, and starts it again),
//          writes SOAK_LINES numbered lines on standard output and as many on standard error,
//          both at once in large writes that cut lines anywhere, records SOAK_DIR/flooded and
//          crashes (abort); the program starts its server again after a crash, and a flood
//          server that finds SOAK_DIR/flooded only serves, so that the log holds one flood
//   drain  serves, writes the same lines, then records in SOAK_DIR/drained how long that took
//          and the longest single write, and serves on until killed
//
// The line "soak server listening on port N" comes before any flood, so it cuts no flood line.
//
// Every start appends the process ID to SOAK_DIR/starts. The lines: "out NNNNNNN " or
// "err NNNNNNN " and the payload that soak_line() forms from the number; bench/soak checks them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soak_lines.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void append_record(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

// Writes `count` lines of `stream` to `fd` in chunks of about 64 KiB, so line ends fall
// anywhere in a write. Returns the longest time one write call took.
double write_lines(int fd, soak::Stream stream, long count) {
  std::string chunk;
  double longest_ms = 0;
  auto flush = [&] {
    const auto start = Clock::now();
    write_all(fd, chunk.data(), chunk.size());
    longest_ms = std::max(longest_ms,
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    chunk.clear();
  };
  for (long i = 0; i < count; ++i) {
    chunk += soak::line(stream, i);
    chunk += '\n';
    if (chunk.size() >= 65536) flush();
  }
  if (!chunk.empty()) flush();
  return longest_ms;
}

int listen_on(int family, const char* address, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &in6.sin6_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on the port (and says so) or ends the process, as a real server that cannot would.
std::vector<pollfd> listen_all(int port) {
  std::vector<pollfd> listeners;
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    const int fd = listen_on(family, address, port);
    if (fd >= 0) listeners.push_back({fd, POLLIN, 0});
  }
  if (listeners.empty()) {
    std::fprintf(stderr, "soak server: cannot listen on port %d: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  std::printf("soak server listening on port %d\n", port);
  std::fflush(stdout);
  return listeners;
}

[[noreturn]] void serve(std::vector<pollfd> listeners, const std::string& dir) {
  const std::string requests = dir + "/requests";
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    if (::poll(listeners.data(), listeners.size(), -1) < 0) continue;
    for (pollfd& listener : listeners) {
      if ((listener.revents & POLLIN) == 0) continue;
      const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      // The request is small; its head is read (bounded) and not looked at.
      pollfd wait{peer, POLLIN, 0};
      char buffer[4096];
      if (::poll(&wait, 1, 2000) > 0) (void)::read(peer, buffer, sizeof buffer);
      write_all(peer, kAnswer, sizeof kAnswer - 1);
      ::close(peer);
      append_record(requests, "1\n");
    }
  }
}

}  // namespace

int main() {
  const std::string mode = env_or("SOAK_MODE", "serve");
  const std::string dir = env_or("SOAK_DIR", ".");
  const long lines = std::atol(env_or("SOAK_LINES", "1000000").c_str());
  append_record(dir + "/starts", std::to_string(::getpid()) + "\n");

  std::vector<pollfd> listeners = listen_all(std::atoi(env_or("PORT", "9876").c_str()));
  if (mode == "serve" || (mode == "flood" && ::access((dir + "/flooded").c_str(), F_OK) == 0)) {
    serve(std::move(listeners), dir);
  }
  std::thread([serving = std::move(listeners), dir]() mutable {
    serve(std::move(serving), dir);
  }).detach();

  const auto start = Clock::now();
  double longest_out = 0;
  double longest_err = 0;
  std::thread err([&] { longest_err = write_lines(2, soak::Stream::kErr, lines); });
  longest_out = write_lines(1, soak::Stream::kOut, lines);
  err.join();
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  if (mode == "flood") {
    append_record(dir + "/flooded", "1\n");
    std::abort();  // the crash: no clean end, no more output
  }
  append_record(dir + "/drained", std::to_string(elapsed_ms) + " " +
                                      std::to_string(std::max(longest_out, longest_err)) + "\n");
  for (;;) ::pause();  // the thread serves on
}
