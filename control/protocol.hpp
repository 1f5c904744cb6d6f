#pragma once
// The control channel's messages: one JSON object per line, in both directions. A client says
// hello first; the service answers with its version and whether this peer may give commands,
// then answers each request in turn.
//
//   client: {"type":"hello","version":1}
//           {"type":"state"}      one state answer
//           {"type":"watch"}      the state now, then each change and each server notice
//           {"type":"restart"}    restart the server now (a command)
//           {"type":"hand-over"}  a user's own server is about to stop for the service: the
//                                 service starts none until this connection has ended
//   service: {"type":"hello","version":1,"role":"service","may_command":false}
//           {"type":"state","status":"Running","reason":"","mark":"running",
//            "log":"/var/log/kestrova-zivuzi/zivuzi.log","update":null}
//           {"type":"notice","title":"Server stopped","text":"..."}
//           {"type":"done","command":"restart"}
//           {"type":"hand-over"}  the hand-over is noted
//           {"type":"error","code":"malformed","text":"..."}
// After an error the service closes the connection, except after "refused".

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace zivuzi::control {

// The one version this side speaks; a hello with another is answered with kErrorVersion.
inline constexpr int kProtocolVersion = 1;
// The longest line either side accepts, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;

// Error codes, and the texts that go with them.
inline constexpr std::string_view kErrorMalformed = "malformed";
inline constexpr std::string_view kErrorTooLong = "too-long";
inline constexpr std::string_view kErrorVersion = "version";
inline constexpr std::string_view kErrorTimeout = "timeout";
inline constexpr std::string_view kErrorBusy = "busy";
inline constexpr std::string_view kErrorRefused = "refused";
inline constexpr std::string_view kErrorFailed = "failed";
inline constexpr std::string_view kMalformedText = "A request must be one JSON object: {}";
inline constexpr std::string_view kUnknownTypeText = "Unknown request \"{}\"";
inline constexpr std::string_view kHelloFirstText = "The first request must be hello";
inline constexpr std::string_view kTooLongText = "A request may be at most {} bytes long";
inline constexpr std::string_view kVersionText = "This bridge speaks version {} only, not {}";
inline constexpr std::string_view kTimeoutText = "No complete request within {} ms";
inline constexpr std::string_view kBusyText = "Too many clients are connected; try again later";
inline constexpr std::string_view kPeerBusyText =
    "This user has too many connections to the bridge open; close one and try again";
// Why a peer that may not give commands is refused one.
inline constexpr std::string_view kRefusedText =
    "Only root and members of the group kestrova-zivuzi may control the bridge";

// The server's part of the tray picture, as a window shows it.
enum class Mark { kStarting, kRunning, kAttention };

// What a window shows of the bridge, and what --status prints.
struct BridgeState {
  // "Running", "Starting...", "Failed to start" or "Stopped" (the tray's status texts).
  std::string status;
  // Why it failed, in plain words; may be empty.
  std::string reason;
  Mark mark = Mark::kStarting;
  // The log, as the user finds it.
  std::string log;
  // The version of an update that waits for the go-ahead (a service that updates itself).
  std::optional<std::string> update;

  bool operator==(const BridgeState&) const = default;
};

// The status in one line: the status, then ": " and the reason when there is one.
std::string status_line(const BridgeState& state);

struct Notice {
  std::string title;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// Requests, from a client.
struct HelloRequest {
  int version = kProtocolVersion;
};
struct StateRequest {};
struct WatchRequest {};
// A command; the list grows with later commands.
enum class Command { kRestart };
struct CommandRequest {
  Command command = Command::kRestart;
};
// A user's program that owns its server hands it over; not a command (any user's program may),
// and what it holds up is bounded by the service.
struct HandOverRequest {};
using Request =
    std::variant<HelloRequest, StateRequest, WatchRequest, CommandRequest, HandOverRequest>;

// Answers, from the service.
struct HelloAnswer {
  int version = kProtocolVersion;
  std::string role;  // "service" or "owner" (a user's program that owns its server)
  bool may_command = false;
};
struct DoneAnswer {
  Command command = Command::kRestart;
};
struct ErrorAnswer {
  std::string code;
  std::string text;
};
struct HandOverAnswer {};
using Answer =
    std::variant<HelloAnswer, BridgeState, Notice, DoneAnswer, ErrorAnswer, HandOverAnswer>;

// One message as its line, the line feed included.
std::string encode(const Request& request);
std::string encode(const Answer& answer);

// A request's line (without its line feed) read back; one that is not a JSON object of a known
// type gives the kErrorMalformed answer to send. Never throws.
std::expected<Request, ErrorAnswer> decode_request(std::string_view line);
// An answer's line read back; fails with kind kNotJson for anything else. Never throws.
Result<Answer> decode_answer(std::string_view line);

}  // namespace zivuzi::control
