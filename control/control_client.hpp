#pragma once
// The client's side of the control channel, for the tray's window and the shell commands.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "common/sleeper.hpp"
#include "control/protocol.hpp"
#include "shell/control_channel.hpp"

namespace zivuzi::control {

using namespace std::chrono_literals;

// How long a client waits for the bridge to connect and to answer.
inline constexpr std::chrono::milliseconds kAnswerTime = 3s;

// Why a bridge that takes the connection but does not answer the hello in time (one stopped
// with SIGSTOP, say) is not reached.
inline constexpr std::string_view kNoHelloText =
    "The bridge takes the connection but does not answer";

// What a command came to.
struct CommandOutcome {
  bool done = false;
  // Why not, from the bridge ("refused" and its text, for one).
  std::string code;
  std::string text;
};

class ControlClient {
 public:
  // Connects to the bridge at `endpoint` and says hello. Fails with kind kUnreachable when
  // nothing listens there, with the bridge's own words when it refuses the hello, and with
  // kNoHelloText when no answer comes within `timeout`.
  static Result<std::unique_ptr<ControlClient>> connect(const shell::ControlEndpoint& endpoint,
                                                        std::chrono::milliseconds timeout);

  explicit ControlClient(std::unique_ptr<shell::ControlStream> stream);

  const HelloAnswer& hello() const { return hello_; }
  // The bridge's state now.
  Result<BridgeState> state();
  // Asks for `command`; refused or failed commands come back as an outcome, not as an error.
  Result<CommandOutcome> command(Command command);
  // Tells the service that this program's own server is about to stop for it, and waits until
  // the service has noted it: it then starts no server until this client is closed or gone.
  Result<void> hand_over();
  // Asks to be told of each change; next() gives them, the state as it is first.
  Result<void> watch();
  // The next state or notice; fails with kind kUnreachable when none came within `timeout`
  // (the connection stays), with another kind once the connection is over.
  Result<std::variant<BridgeState, Notice>> next(std::chrono::milliseconds timeout);
  // Cuts a waiting next() short; any thread.
  void close();

 private:
  Result<void> say_hello(std::chrono::milliseconds timeout);
  Result<void> send(const Request& request);
  // The next answer; kUnreachable when none came within `timeout`.
  Result<Answer> answer(std::chrono::milliseconds timeout);

  std::unique_ptr<shell::ControlStream> stream_;
  HelloAnswer hello_;
  std::string buffer_;
};

// What a follower of the bridge is told, on its thread.
struct BridgeFollower {
  std::function<void(const HelloAnswer&)> connected;
  std::function<void(const BridgeState&)> state;
  std::function<void(const Notice&)> notice;
  // The bridge cannot be reached (or no longer): told once each time it is lost.
  std::function<void()> lost;
};

// Follows the bridge at `endpoint` until `stop`: connects, watches and hands over each state and
// notice; when the connection cannot be made or ends, says so once and tries again after
// `retry`.
void follow_bridge(const shell::ControlEndpoint& endpoint, const BridgeFollower& follower,
                   std::chrono::milliseconds retry, const Sleeper& sleep, std::stop_token stop);

}  // namespace zivuzi::control
