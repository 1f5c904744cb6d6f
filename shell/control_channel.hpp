#pragma once
// The local stream endpoint of the control channel between a service and the windows and shell
// commands that talk to it: a Unix socket on Linux, a named pipe on Windows. The operating
// system, never the peer, says who the peer is and whether it may give commands.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::shell {

// Where the service listens: the socket's path on Linux, the pipe's name on Windows (UTF-8).
struct ControlEndpoint {
  std::string address;
};

// The peer of an accepted connection, as the operating system tells it.
struct ControlPeer {
  // Root or a member of the service's group (Linux); a member of Administrators (Windows).
  bool may_command = false;
  // Who it is, for the log: "uid 1000", "DOMAIN\user".
  std::string who;
};

// One connected stream, either end. Reads and writes wait at most the time they are given;
// close() may be called from another thread and cuts a waiting read or write short.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // Up to `max` bytes as they arrive; an empty string once the peer has closed its end. Fails
  // with kind kUnreachable when nothing arrived within `timeout` (the stream stays usable), with
  // kind kOther after close() or on a system error.
  virtual Result<std::string> read_some(std::size_t max, std::chrono::milliseconds timeout) = 0;
  // All of `bytes`, or a failure when they could not all be written within `timeout`.
  virtual Result<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

// A listening endpoint. close() may be called from another thread and ends a waiting accept().
class ControlListener {
 public:
  struct Accepted {
    std::unique_ptr<ControlStream> stream;
    ControlPeer peer;
  };
  virtual ~ControlListener() = default;
  // The next client; fails once closed or on a system error.
  virtual Result<Accepted> accept() = 0;
  virtual void close() = 0;
};

// Listens at `endpoint`, readable and writable by every local user (Linux: a stale socket file
// left by an earlier run is replaced; Windows: remote clients are refused).
Result<std::unique_ptr<ControlListener>> listen_control(const ControlEndpoint& endpoint);
// Connects to a service listening at `endpoint`, waiting at most `timeout`. Fails with kind
// kUnreachable when nothing listens there.
Result<std::unique_ptr<ControlStream>> connect_control(const ControlEndpoint& endpoint,
                                                       std::chrono::milliseconds timeout);
// The platform's endpoint of the installed service.
ControlEndpoint service_control_endpoint();

}  // namespace zivuzi::shell
