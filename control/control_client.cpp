/*
 * Talks to a running bridge over a stream of newline-terminated messages, as a client that asks
 * and waits or as a follower that listens until stopped. Connecting includes the hello exchange,
 * so a client handed out by connect() already holds the bridge's hello. Each request is encoded
 * and written whole, then answer() cuts the next line from a buffer that lasts between calls, and
 * the callers pick out the kind they wait for. follow_bridge() builds on this: it connects,
 * watches, passes on states and notices, and starts again with a new client after a loss.
 */
#include "control/control_client.hpp"

#include "common/format.hpp"

namespace zivuzi::control {
namespace {

using Clock = std::chrono::steady_clock;

// How a follower waits for the next change: short, so that a stop is seen soon.
constexpr std::chrono::milliseconds kFollowPace = 200ms;

Error error_answer(const ErrorAnswer& error) { return {error.text, ErrorKind::kOther}; }

}  // namespace

ControlClient::ControlClient(std::unique_ptr<shell::ControlStream> stream)
    : stream_(std::move(stream)) {}

// The timeout is spent twice at most, once on connecting and once on waiting for the hello, so a
// call can take about double the value given.
Result<std::unique_ptr<ControlClient>> ControlClient::connect(
    const shell::ControlEndpoint& endpoint, std::chrono::milliseconds timeout) {
  auto stream = shell::connect_control(endpoint, timeout);
  if (!stream) return std::unexpected(stream.error());
  auto client = std::make_unique<ControlClient>(std::move(*stream));
  if (auto said = client->say_hello(timeout); !said) return std::unexpected(said.error());
  return client;
}

Result<void> ControlClient::say_hello(std::chrono::milliseconds timeout) {
  if (auto sent = send(HelloRequest{}); !sent) return sent;
  auto got = answer(timeout);
  if (!got) {
    // Something listens: a bridge that is there and does not answer is not one that is gone.
    if (got.error().kind == ErrorKind::kUnreachable) return fail(std::string(kNoHelloText));
    return std::unexpected(got.error());
  }
  if (const auto* error = std::get_if<ErrorAnswer>(&*got))
    return std::unexpected(error_answer(*error));
  const auto* hello = std::get_if<HelloAnswer>(&*got);
  if (!hello) return fail("The bridge did not answer the hello");
  hello_ = *hello;
  return {};
}

Result<void> ControlClient::send(const Request& request) {
  return stream_->write_all(encode(request), kAnswerTime);
}

// The deadline covers the whole line, however many reads it takes. A timeout loses nothing: the
// part already read stays in buffer_ and the next call completes it.
Result<Answer> ControlClient::answer(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return decode_answer(line);
    }
    // Checked after the search for a line end, so below here the buffer is short of the limit and
    // the read size is at least 1.
    if (buffer_.size() >= kMaxLineBytes) {
      return fail(format("The bridge's answer is longer than {} bytes", kMaxLineBytes));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline `left` is negative; it is raised to zero, which still allows one last
    // read.
    auto got = stream_->read_some(kMaxLineBytes - buffer_.size(), std::max(left, 0ms));
    if (!got) return std::unexpected(got.error());
    if (got->empty()) return fail("The bridge closed the connection");
    buffer_ += *got;
  }
}

Result<BridgeState> ControlClient::state() {
  if (auto sent = send(StateRequest{}); !sent) return std::unexpected(sent.error());
  // On a watched connection notices may come first; they are dropped, and each one starts the wait
  // afresh.
  for (;;) {
    auto got = answer(kAnswerTime);
    if (!got) return std::unexpected(got.error());
    if (const auto* state = std::get_if<BridgeState>(&*got)) return *state;
    if (const auto* error = std::get_if<ErrorAnswer>(&*got))
      return std::unexpected(error_answer(*error));
  }
}

// A refusal by the bridge is a value with false, its code and its text; the error side is kept for
// a failed exchange.
Result<CommandOutcome> ControlClient::command(Command command) {
  if (auto sent = send(CommandRequest{command}); !sent) return std::unexpected(sent.error());
  for (;;) {
    auto got = answer(kAnswerTime);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<DoneAnswer>(*got)) return CommandOutcome{true, {}, {}};
    if (const auto* error = std::get_if<ErrorAnswer>(&*got)) {
      return CommandOutcome{false, error->code, error->text};
    }
  }
}

Result<void> ControlClient::watch() { return send(WatchRequest{}); }

Result<void> ControlClient::hand_over() {
  if (auto sent = send(HandOverRequest{}); !sent) return sent;
  for (;;) {
    auto got = answer(kAnswerTime);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<HandOverAnswer>(*got)) return {};
    if (const auto* error = std::get_if<ErrorAnswer>(&*got)) {
      return std::unexpected(error_answer(*error));
    }
  }
}

Result<std::variant<BridgeState, Notice>> ControlClient::next(std::chrono::milliseconds timeout) {
  for (;;) {
    auto got = answer(timeout);
    if (!got) {
      // A decoding failure ends the connection: what follows cannot be trusted either.
      if (got.error().kind == ErrorKind::kNotJson) return fail(got.error().message);
      return std::unexpected(got.error());
    }
    if (const auto* state = std::get_if<BridgeState>(&*got)) return *state;
    if (const auto* notice = std::get_if<Notice>(&*got)) return *notice;
    if (const auto* error = std::get_if<ErrorAnswer>(&*got)) return fail(error->text);
  }
}

void ControlClient::close() { stream_->close(); }

void follow_bridge(const shell::ControlEndpoint& endpoint, const BridgeFollower& follower,
                   std::chrono::milliseconds retry, const Sleeper& sleep, std::stop_token stop) {
  bool lost_told = false;
  // Tells of a loss once per outage: three failed attempts in a row give one call, and a
  // successful watch arms it again.
  const auto lost = [&] {
    if (!std::exchange(lost_told, true) && follower.lost) follower.lost();
  };
  while (!stop.stop_requested()) {
    auto client = ControlClient::connect(endpoint, kAnswerTime);
    if (client && (*client)->watch()) {
      // Closes the stream as soon as a stop is requested. Declared after `client`, so it is
      // unregistered before the client is destroyed.
      std::stop_callback cut(stop, [&client] { (*client)->close(); });
      lost_told = false;
      if (follower.connected) follower.connected((*client)->hello());
      for (;;) {
        auto got = (*client)->next(kFollowPace);
        // Looked at before the result, so that an error caused by the stop's own close is not
        // reported as a loss.
        if (stop.stop_requested()) return;
        if (!got) {
          // Silence for one pace is normal, so the same connection is kept; other errors end it.
          if (got.error().kind == ErrorKind::kUnreachable) continue;
          break;
        }
        if (const auto* state = std::get_if<BridgeState>(&*got)) {
          if (follower.state) follower.state(*state);
        } else if (follower.notice) {
          follower.notice(std::get<Notice>(*got));
        }
      }
    }
    lost();
    if (!sleep(retry, stop)) return;
  }
}

}  // namespace zivuzi::control
