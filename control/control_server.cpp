/*
 * Serves the control channel with one accepting thread and one thread per client, each of these
 * running serve(). Two locks divide what the threads share: book_mutex_ guards the state, its
 * version, the numbered notices and the stop flag, and clients_mutex_ guards the client list.
 * publish() and notice() write to the book and wake the watchers; each watcher compares its own
 * counters with the book to find what it has not sent. stop() ends the acceptor before the
 * clients, so that the list cannot grow while they are closed and joined.
 */
#include "control/control_server.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "control/permission.hpp"

namespace zivuzi::control {
namespace {

// How many notices are kept for watchers that have not been sent them yet.
constexpr std::size_t kNoticesKept = 16;
// How long a client that cannot be served is given to take the kErrorBusy answer.
constexpr std::chrono::milliseconds kBusyWriteTime = 100ms;

using Clock = std::chrono::steady_clock;

}  // namespace

ControlServer::ControlServer(std::unique_ptr<shell::ControlListener> listener,
                             ControlServerSettings settings, BridgeState initial)
    : settings_(std::move(settings)), listener_(std::move(listener)), state_(std::move(initial)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::publish(const BridgeState& state) {
  {
    std::lock_guard lock(book_mutex_);
    if (state == state_) return;
    state_ = state;
    // Watchers compare this number with the last one they sent, so three changes between two looks
    // take it from 1 to 4 and send one state, the last.
    ++state_version_;
  }
  book_changed_.notify_all();
}

void ControlServer::notice(const Notice& notice) {
  {
    std::lock_guard lock(book_mutex_);
    notices_.emplace_back(next_notice_++, notice);
    // The 17th notice pushes out number 1; a watcher that has not picked it up by then misses it.
    if (notices_.size() > kNoticesKept) notices_.pop_front();
  }
  book_changed_.notify_all();
}

void ControlServer::stop() {
  {
    std::lock_guard lock(book_mutex_);
    if (std::exchange(stopping_, true)) return;
  }
  book_changed_.notify_all();
  listener_->close();
  // Joined first: the acceptor is what adds clients, so none can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Client> clients;
  {
    std::lock_guard lock(clients_mutex_);
    for (Client& client : clients_) client.stream->close();
    // Swapping lists leaves the nodes where they are, and each client thread holds a reference to
    // its own node.
    clients.swap(clients_);
  }
  // Joined without clients_mutex_, because a client thread takes it to set done; joining under the
  // lock would deadlock.
  for (Client& client : clients) {
    if (client.thread.joinable()) client.thread.join();
  }
}

void ControlServer::reap_done_clients() {
  std::list<Client> done;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), clients_, it);
      it = next;
    }
  }
  for (Client& client : done) client.thread.join();
}

std::string_view ControlServer::no_place_for(const shell::ControlPeer& peer) const {
  const ServerLimits& limits = settings_.limits;
  if (clients_.size() >= limits.max_clients) return kBusyText;
  if (peer.may_command) return {};
  // With the default limits a peer that may not command is turned away at 14 clients (14 + 2 >=
  // 16), one that may at 16. Adding rather than subtracting keeps the unsigned numbers from
  // wrapping when more places are kept than exist.
  if (clients_.size() + std::min(limits.kept_for_commanders, limits.max_clients) >=
      limits.max_clients) {
    return kBusyText;
  }
  const auto same_peer = std::count_if(clients_.begin(), clients_.end(), [&](const Client& client) {
    return client.peer.who == peer.who;
  });
  if (static_cast<std::size_t>(same_peer) >= limits.max_per_peer) return kPeerBusyText;
  return {};
}

void ControlServer::accept_loop() {
  for (;;) {
    auto accepted = listener_->accept();
    {
      std::lock_guard lock(book_mutex_);
      // stop() sets the flag before it closes the listener, so an accept() ended by that close
      // finds it set here.
      if (stopping_) return;
    }
    if (!accepted) {
      // A failure that is not the end (out of descriptors, say) must not become a busy loop.
      std::this_thread::sleep_for(settings_.limits.pace);
      continue;
    }
    reap_done_clients();
    std::shared_ptr<shell::ControlStream> stream = std::move(accepted->stream);
    // Held from the count to the thread's start, so that the place found free is still free and
    // done cannot be set before the thread is stored.
    std::lock_guard lock(clients_mutex_);
    if (const std::string_view busy = no_place_for(accepted->peer); !busy.empty()) {
      (void)stream->write_all(encode(ErrorAnswer{std::string(kErrorBusy), std::string(busy)}),
                              kBusyWriteTime);
      stream->close();
      continue;
    }
    Client& client = clients_.emplace_back();
    client.stream = stream;
    client.peer = accepted->peer;
    try {
      // The reference to client stays valid while the list changes around it, as list nodes do not
      // move; the stream is shared, so stop() can close it while serve() uses it.
      client.thread = std::thread([this, stream, peer = accepted->peer, &client] {
        try {
          serve(stream, peer);
        } catch (...) {
          // Memory, say: this client's connection ends, the service goes on.
        }
        stream->close();
        std::lock_guard done_lock(clients_mutex_);
        client.done = true;
      });
    } catch (...) {
      // No thread for it: the client is let go, as if too many were connected.
      stream->close();
      clients_.pop_back();
    }
  }
}

// Each round sends a watcher its news, reads what has come, answers the complete lines and then
// checks the deadlines. Returning ends the connection, as the calling thread then closes the
// stream.
void ControlServer::serve(const std::shared_ptr<shell::ControlStream>& stream,
                          const shell::ControlPeer& peer) {
  const ServerLimits& limits = settings_.limits;
  const auto send = [&](const Answer& answer) {
    return stream->write_all(encode(answer), limits.write_time).has_value();
  };
  const auto refuse = [&](std::string_view code, std::string text) {
    (void)send(ErrorAnswer{std::string(code), std::move(text)});
  };

  // A hand-over this client announced ends with its connection, however that ends.
  bool handing_over = false;
  // A destructor runs on each way out of serve(), exceptions included; the reference lets it see a
  // hand-over announced later.
  struct EndOfHandOver {
    bool& pending;
    const std::function<void(bool)>& tell;
    ~EndOfHandOver() {
      if (pending && tell) tell(false);
    }
  } end_of_hand_over{handing_over, settings_.hand_over};

  const Clock::time_point connected = Clock::now();
  Clock::time_point last_request = connected;
  std::optional<Clock::time_point> line_began;
  std::string buffer;
  bool greeted = false;
  bool watching = false;
  std::uint64_t state_sent = 0;
  std::uint64_t notice_next = 0;

  for (;;) {
    if (watching) {
      // Whatever changed since the last look: the latest state, then the notices not yet sent.
      std::vector<Answer> out;
      {
        // The news is copied under the lock and sent after it is released, so a slow client does
        // not hold up publish() or notice().
        std::unique_lock lock(book_mutex_);
        book_changed_.wait_for(lock, limits.pace, [&] {
          return stopping_ || state_version_ != state_sent ||
                 (!notices_.empty() && notices_.back().first >= notice_next);
        });
        if (stopping_) return;
        if (state_version_ != state_sent) {
          out.emplace_back(state_);
          state_sent = state_version_;
        }
        for (const auto& [number, notice] : notices_) {
          if (number >= notice_next) out.emplace_back(notice);
        }
        // With notices 3 to 7 kept and notice_next at 5, numbers 5 to 7 are sent and this becomes
        // 8.
        notice_next = next_notice_;
      }
      for (const Answer& answer : out) {
        if (!send(answer)) return;
      }
    }

    // Watchers only glance at their connection; others wait for their next request.
    auto got = stream->read_some(kMaxLineBytes, watching ? 0ms : limits.pace);
    const Clock::time_point now = Clock::now();
    if (!got) {
      // kUnreachable means that nothing came in time; the round goes on to the deadlines below.
      if (got.error().kind != ErrorKind::kUnreachable) return;
    } else if (got->empty()) {
      return;  // the client has closed its end
    } else {
      // Set at a request's first bytes only, so that sending it a byte at a time wins no extra
      // time.
      if (buffer.empty()) line_began = now;
      buffer += *got;
    }

    // Each complete line in turn.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      // A line too long stays in the buffer, whose size then brings the kErrorTooLong answer after
      // the loop.
      if (end + 1 > kMaxLineBytes) break;
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      line_began = buffer.empty() ? std::nullopt : std::optional(now);
      last_request = now;
      auto request = decode_request(line);
      if (!request) return refuse(request.error().code, request.error().text);
      if (const auto* hello = std::get_if<HelloRequest>(&*request)) {
        if (hello->version != kProtocolVersion) {
          return refuse(kErrorVersion, format(kVersionText, kProtocolVersion, hello->version));
        }
        greeted = true;
        if (!send(HelloAnswer{kProtocolVersion, settings_.role, peer.may_command})) return;
        continue;
      }
      if (!greeted) return refuse(kErrorMalformed, std::string(kHelloFirstText));
      if (std::holds_alternative<StateRequest>(*request)) {
        BridgeState state;
        {
          std::lock_guard lock(book_mutex_);
          state = state_;
        }
        if (!send(state)) return;
      } else if (std::holds_alternative<WatchRequest>(*request)) {
        if (!watching) {
          watching = true;
          std::lock_guard lock(book_mutex_);
          // Versions start at 1, so 0 never matches and the next round sends the state even if it
          // has not changed; notices from before the watch are skipped.
          state_sent = 0;
          notice_next = next_notice_;
        }
      } else if (std::holds_alternative<HandOverRequest>(*request)) {
        // Told once per connection, and before the answer, so that a client with the answer knows
        // the hand-over is noted.
        if (!std::exchange(handing_over, true) && settings_.hand_over) settings_.hand_over(true);
        if (!send(HandOverAnswer{})) return;
      } else if (const auto* command = std::get_if<CommandRequest>(&*request)) {
        if (!permitted(*request, peer)) {
          if (settings_.log) settings_.log(format(kLogRefused, peer.who));
          if (!send(ErrorAnswer{std::string(kErrorRefused), std::string(kRefusedText)})) return;
          continue;
        }
        if (settings_.log) settings_.log(format(kLogCommand, peer.who));
        const Result<void> done =
            settings_.command ? settings_.command(command->command) : fail("no commands here");
        const Answer answer =
            done ? Answer(DoneAnswer{command->command})
                 : Answer(ErrorAnswer{std::string(kErrorFailed), done.error().message});
        if (!send(answer)) return;
      }
    }

    // 16384 bytes without a line feed can no longer become a line within the limit, as the feed
    // would be byte 16385 at the earliest.
    if (buffer.size() >= kMaxLineBytes) {
      return refuse(kErrorTooLong, format(kTooLongText, kMaxLineBytes));
    }
    if (!greeted && now - connected >= limits.hello_time) {
      return refuse(kErrorTimeout, format(kTimeoutText, limits.hello_time.count()));
    }
    if (line_began && now - *line_began >= limits.request_time) {
      return refuse(kErrorTimeout, format(kTimeoutText, limits.request_time.count()));
    }
    if (!watching && now - last_request >= limits.idle_time) {
      return refuse(kErrorTimeout, format(kTimeoutText, limits.idle_time.count()));
    }
  }
}

}  // namespace zivuzi::control
