// hublet, development stand-in for the printer bridge server.
//
// It honours the contract the tray program relies on: it reads MODE, PORT and CONFIG_PATH (and
// ZIVUZI_SHELL, set to "true" when the tray program started it), listens on the loopback
// interface at PORT, answers GET /api/auth/status with 200 to anyone, serves a small page at "/",
// writes its own config.json at CONFIG_PATH when there is none, prints a few lines on standard
// output and standard error, and ends cleanly on SIGINT or SIGTERM and, when the tray program
// started it, at the end of its standard input (the program's request to stop; with
// HUBLET_IGNORE_INPUT_END=1 it plays a server that does not know that request). Like a real
// server it owns its port: it shares it with no other listener, and says why it cannot listen.
// HUBLET_LISTENING_STAMP names a file to which it appends the moment it listens (bench/).

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

extern "C" void on_signal(int) { g_stop.store(true); }

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// One line on a stream, flushed at once so a reader of the pipe sees it as it happens.
void say(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

// Writes a fresh configuration when none exists; an existing one belongs to the user.
void ensure_config(const std::filesystem::path& path, const std::string& mode, int port) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    say(stdout, "config: using " + path.string());
    return;
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  nlohmann::json config = {{"mode", mode}, {"port", port}, {"printers", nlohmann::json::array()}};
  std::ofstream out(path, std::ios::binary);
  out << config.dump(2) << '\n';
  if (out) {
    say(stdout, "config: created " + path.string());
  } else {
    say(stderr, "config: cannot write " + path.string());
  }
}

// The port is ours alone. On POSIX, SO_REUSEADDR only: a restart may take the port over from its
// own closing connections at once, but no second listener, of this user or another, can share it.
// Windows lets SO_REUSEADDR take a port in use; exclusive use is its way of owning one.
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof(yes));
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
#endif
}

// The reason the last socket call failed, as the system words it.
std::string last_socket_error() {
#ifdef _WIN32
  const int error = WSAGetLastError();
  return error != 0 ? "Windows Sockets error " + std::to_string(error) : std::string();
#else
  return errno != 0 ? std::string(std::strerror(errno)) : std::string();
#endif
}

// Whether the last failure only means that this address does not exist here (no IPv6 loopback).
bool address_missing() {
#ifdef _WIN32
  const int error = WSAGetLastError();
  return error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT;
#else
  return errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
#endif
}

// Stops the server once its standard input ends: the tray program closes it to ask for an orderly
// stop, and it is closed too when the program is gone. Only under the tray program, whose input
// never ends while it runs; a server started by hand may have none at all.
void stop_at_end_of_input() {
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
    }
    say(stdout, "hublet: standard input ended, stopping");
    g_stop.store(true);
  }).detach();
}

std::string page(int port, bool under_shell) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Kestrova Zivuzi</title>"
         "</head>\n<body><h1>Kestrova Zivuzi bridge</h1>\n<p>Development server on port " +
         std::to_string(port) + (under_shell ? ", started by the tray program" : "") +
         ".</p>\n<p>No printers are connected.</p></body></html>\n";
}

}  // namespace

int main() {
  const std::string mode = env_or("MODE", "web");
  const std::string port_text = env_or("PORT", "9876");
  const std::filesystem::path config_path = env_or("CONFIG_PATH", "config.json");
  const bool under_shell = env_or("ZIVUZI_SHELL", "") == "true";

  if (mode != "web") {
    say(stderr, "hublet: unsupported MODE \"" + mode + "\" (only \"web\" is known)");
    return 2;
  }
  int port = 0;
  if (!parse_port(port_text, port)) {
    say(stderr, "hublet: PORT must be a number from 1 to 65535, not \"" + port_text + "\"");
    return 2;
  }

  say(stdout, "hublet development server starting");
  say(stdout, "mode: " + mode + ", port: " + std::to_string(port) +
                  (under_shell ? ", started by the tray program" : ", standalone"));
  ensure_config(config_path, mode, port);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (under_shell && env_or("HUBLET_IGNORE_INPUT_END", "") != "1") stop_at_end_of_input();

  // Both loopback addresses, so "localhost" reaches us whichever one it resolves to first.
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto server = std::make_unique<httplib::Server>();
    server->Get("/api/auth/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"authenticated":false})", "application/json");
    });
    server->Get("/", [port, under_shell](const httplib::Request&, httplib::Response& res) {
      res.set_content(page(port, under_shell), "text/html; charset=utf-8");
    });
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      say(stdout, "http: " + req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
    server->set_socket_options(exclusive_socket_options);
    errno = 0;
    if (!server->bind_to_port(address, port)) {
      // No IPv6 loopback here: IPv4 is enough. Any other refusal means the port is not ours.
      if (!servers.empty() && address_missing()) continue;
      const std::string reason = last_socket_error();
      say(stderr, "hublet: cannot listen on " + std::string(address) + ":" + std::to_string(port) +
                      (reason.empty() ? "" : ": " + reason));
      for (auto& started : servers) started->stop();
      return 1;
    }
    servers.push_back(std::move(server));
  }
  for (auto& server : servers) {
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
  }
  say(stderr, "hublet: listening on http://localhost:" + std::to_string(port));
  // For measurements of the tray program (bench/): the moment it listens, on the steady clock
  // (CLOCK_MONOTONIC, the same for every process), appended in nanoseconds as one line.
  if (const std::string stamp = env_or("HUBLET_LISTENING_STAMP", ""); !stamp.empty()) {
    std::ofstream(stamp, std::ios::app)
        << std::chrono::steady_clock::now().time_since_epoch().count() << '\n';
  }

  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& server : servers) server->stop();
  for (auto& thread : threads) thread.join();
  say(stdout, "hublet: stopped");
  return 0;
}
