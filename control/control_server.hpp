#pragma once
// The service's side of the control channel: it takes clients at a listener, answers their
// requests, and pushes the bridge's state and the server's notices to those that watch.
//
// Each client has a thread of its own, so that a slow or stuck client holds up nobody else:
// whatever it does not take within the write time ends its connection, a request it does not
// complete within the request time too, and no more than the limit of clients are served at
// once (one more is told kErrorBusy), of which one user may take only a share and the last few
// are kept for peers that may command. Watchers are sent the latest state only, never a backlog.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/protocol.hpp"
#include "shell/control_channel.hpp"

namespace zivuzi::control {

using namespace std::chrono_literals;

struct ServerLimits {
  std::size_t max_clients = 16;
  // Of those, at most this many from one peer that may not command (one user's windows and shell
  // commands): a user that holds its connections open keeps no other user out...
  std::size_t max_per_peer = 4;
  // ...and the last few places are for peers that may command alone, so that root and the
  // service's group reach the service whoever holds the rest.
  std::size_t kept_for_commanders = 2;
  // The hello must have come this long after the connection.
  std::chrono::milliseconds hello_time = 2s;
  // A request that has begun must be complete within this.
  std::chrono::milliseconds request_time = 2s;
  // A client that neither watches nor asks anything for this long is let go.
  std::chrono::milliseconds idle_time = 30s;
  // Each answer must have been taken within this.
  std::chrono::milliseconds write_time = 2s;
  // How often a client's connection is looked at between changes.
  std::chrono::milliseconds pace = 100ms;
};

struct ControlServerSettings {
  // What the hello answer says this side is: "service" or "owner".
  std::string role;
  ServerLimits limits;
  // Carries out a permitted command, on the client's thread; a failure is answered kErrorFailed
  // with its text.
  std::function<Result<void>(Command)> command;
  // Told true when a client announces a hand-over, and false once that client's connection has
  // ended; from the client's thread. May be empty.
  std::function<void(bool pending)> hand_over;
  // A line for the log about each command and refusal; may be empty.
  std::function<void(const std::string& line)> log;
};

// The log lines of commands: who asked (the peer's "who") fills them.
inline constexpr std::string_view kLogCommand = "[zivuzi-shell] {} asked to restart the server";
inline constexpr std::string_view kLogRefused =
    "[zivuzi-shell] {} asked to restart the server and was refused: it may not give commands";

class ControlServer {
 public:
  // Serves clients of `listener` on threads of its own from now on; `initial` is the state until
  // the first publish().
  ControlServer(std::unique_ptr<shell::ControlListener> listener, ControlServerSettings settings,
                BridgeState initial);
  // stop().
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The bridge's state as it is now; watchers are told when it differs. Any thread.
  void publish(const BridgeState& state);
  // A server notice for the watchers of this moment. Any thread.
  void notice(const Notice& notice);
  // Closes the listener and every connection, and waits for their threads. Any thread but a
  // client's; once only has an effect.
  void stop();

 private:
  struct Client {
    std::shared_ptr<shell::ControlStream> stream;
    shell::ControlPeer peer;
    std::thread thread;
    bool done = false;  // under clients_mutex_
  };

  void accept_loop();
  void serve(const std::shared_ptr<shell::ControlStream>& stream, const shell::ControlPeer& peer);
  void reap_done_clients();
  // Why `peer` finds no place among the clients now (the text of the kErrorBusy answer); empty
  // when it does. Under clients_mutex_.
  std::string_view no_place_for(const shell::ControlPeer& peer) const;

  ControlServerSettings settings_;
  std::unique_ptr<shell::ControlListener> listener_;

  // What watchers are sent.
  std::mutex book_mutex_;
  std::condition_variable book_changed_;
  BridgeState state_;
  std::uint64_t state_version_ = 1;
  std::deque<std::pair<std::uint64_t, Notice>> notices_;  // the last few, by number
  std::uint64_t next_notice_ = 1;
  bool stopping_ = false;

  std::mutex clients_mutex_;
  std::list<Client> clients_;

  std::thread acceptor_;
};

}  // namespace zivuzi::control
