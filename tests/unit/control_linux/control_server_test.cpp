// The control channel's two sides over real Unix sockets.

#include "control/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/bridge_commands.hpp"
#include "control/control_client.hpp"
#include "shell/service_setup.hpp"

namespace zivuzi::control {
namespace {

using namespace std::chrono_literals;

// A folder of this test's own for the sockets.
std::filesystem::path socket_folder() {
  // Made once and never destroyed, so that the removal at exit finds it still there.
  static const std::filesystem::path* const folder = [] {
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zivuzi-control-XXXXXX").string();
    // The path copies the name out of pattern, which ends with this lambda.
    const auto* made = new std::filesystem::path(::mkdtemp(pattern.data()));
    // The handler is registered while the static is still being initialised. A static path object
    // would be destroyed before the handler ran, since exit works backwards through what was
    // registered; a pointer to a heap object has no such end. The handler captures nothing because
    // atexit takes a plain function pointer.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(socket_folder(), ignored);
    });
    return made;
  }();
  return *folder;
}

// Hands the server the peer the kernel names, but as one that may not command.
class Unprivileged : public shell::ControlListener {
 public:
  explicit Unprivileged(std::unique_ptr<shell::ControlListener> inner) : inner_(std::move(inner)) {}
  Result<Accepted> accept() override {
    auto accepted = inner_->accept();
    // Only the flag changes; the peer's name stays the kernel's, and a failed accept is passed on
    // as it is.
    if (accepted) accepted->peer.may_command = false;
    return accepted;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<shell::ControlListener> inner_;
};

// Hands the server the peers the test names, one for each connection in turn (the kernel's
// own when none is named).
class NamedPeers : public shell::ControlListener {
 public:
  explicit NamedPeers(std::unique_ptr<shell::ControlListener> inner) : inner_(std::move(inner)) {}
  // A name has to be queued before its connection is made, or accept may already have handed out
  // the kernel's peer.
  void next(shell::ControlPeer peer) {
    std::lock_guard lock(mutex_);
    peers_.push_back(std::move(peer));
  }
  Result<Accepted> accept() override {
    auto accepted = inner_->accept();
    // Locked only after the inner accept has returned: held during the wait for a connection, the
    // mutex would block next() and the test could never queue a name.
    std::lock_guard lock(mutex_);
    // A failed accept uses up no name, so the names stay in step with the connections.
    if (accepted && !peers_.empty()) {
      accepted->peer = peers_.front();
      peers_.pop_front();
    }
    return accepted;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<shell::ControlListener> inner_;
  std::mutex mutex_;
  std::deque<shell::ControlPeer> peers_;
};

// Polls `condition` for at most 5 s.
template <class Condition>
bool testing_wait(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return condition();
}

// The state that the servers in these tests start with, and so the first one a client is told.
const BridgeState kRunning{
    "Running", "", Mark::kRunning, "/var/log/kestrova-zivuzi/zivuzi.log", {}};

// A server on a socket of its own, named after the test. With privileged false its listener is
// wrapped, so that the same local user appears as a peer that may not command. The command sink
// only counts, which lets a test prove that a refused command never reached it.
struct Fixture {
  explicit Fixture(std::string name, bool privileged = true, ServerLimits limits = fast_limits()) {
    endpoint.address = (socket_folder() / name).string();
    auto listener = shell::listen_control(endpoint);
    EXPECT_TRUE(listener.has_value()) << listener.error().message;
    std::unique_ptr<shell::ControlListener> used = std::move(*listener);
    if (!privileged) used = std::make_unique<Unprivileged>(std::move(used));
    ControlServerSettings settings;
    settings.role = "service";
    settings.limits = limits;
    // The sink keeps a pointer to this fixture, so the fixture must stay where it was built for as
    // long as the server lives.
    settings.command = [this](Command) -> Result<void> {
      ++commands;
      return {};
    };
    server = std::make_unique<ControlServer>(std::move(used), std::move(settings), kRunning);
  }

  // Short times let the timeout cases finish quickly. The idle time is kept well above the others,
  // so that a connection that should stay open is not ended for idleness while a test is still
  // looking at it.
  static ServerLimits fast_limits() {
    ServerLimits limits;
    limits.hello_time = 300ms;
    limits.request_time = 300ms;
    limits.idle_time = 2s;
    limits.write_time = 300ms;
    limits.pace = 20ms;
    return limits;
  }

  // A raw connection, for what a well-behaved client would never send.
  std::unique_ptr<shell::ControlStream> raw() {
    auto stream = shell::connect_control(endpoint, 2s);
    EXPECT_TRUE(stream.has_value()) << stream.error().message;
    return std::move(*stream);
  }

  shell::ControlEndpoint endpoint;
  // Atomic, because the server may run the sink on another thread while the test reads the count.
  std::atomic<int> commands{0};
  // Declared last, so it is destroyed first: the sink can still count while the server shuts down.
  std::unique_ptr<ControlServer> server;
};

// The lines that arrive, until `count` have come and, when `closed` is wanted, the service has
// closed the connection (or 5 s have passed); `closed` tells whether it did.
std::vector<std::string> lines_until(shell::ControlStream& stream, std::size_t count,
                                     bool& closed) {
  // The flag is both question and answer, so the caller's wish is saved before it is overwritten
  // below.
  const bool wait_for_close = closed;
  std::string all;
  closed = false;
  const auto lines = [&] {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // When a close is awaited the count is ignored and reading goes on to the end, so that lines
  // beyond the expected ones are returned too and make the comparison fail.
  while (std::chrono::steady_clock::now() < deadline && (wait_for_close || lines() < count)) {
    auto got = stream.read_some(64 * 1024, 50ms);
    if (!got) {
      // Nothing came within the 50 ms, which is no failure: the loop tries again until the
      // deadline. Another kind of error stops the reading and leaves closed false.
      if (got.error().kind == ErrorKind::kUnreachable) continue;
      break;
    }
    // An empty read that succeeds is the end of the stream.
    if (got->empty()) {
      closed = true;
      break;
    }
    all += *got;
  }
  if (!wait_for_close && !closed) {
    // Still open: a glance tells whether it has been closed since.
    auto got = stream.read_some(1, 50ms);
    // Only an empty read counts as closed. If a byte arrives instead, the connection is open and
    // that byte is dropped, so it does not show up among the lines.
    closed = got && got->empty();
  }
  std::vector<std::string> found;
  // Only finished lines are returned, without their newline: "a\nb" gives just "a".
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    found.push_back(all.substr(start, end - start));
  }
  return found;
}

// Shortens an answer to a word that the table below can compare. An error carries its code as
// well, since the cases differ in exactly that.
std::string type_or_code(const std::string& line) {
  auto answer = decode_answer(line);
  if (!answer) return "unreadable";
  if (const auto* error = std::get_if<ErrorAnswer>(&*answer)) return "error:" + error->code;
  // Indexed by the position of the alternative in Answer, so the order here must follow that of
  // the variant. "error" is returned above and only holds its place, which keeps "hand-over" at
  // index 5.
  static const char* names[] = {"hello", "state", "notice", "done", "error", "hand-over"};
  return names[answer->index()];
}

struct Exchange {
  const char* name;
  std::string sent;
  std::vector<std::string> answers;  // types, or "error:<code>"
  bool closed;                       // the service ends the connection by itself
};

// Each row is written in one go over a fresh connection to the same server, so a client cut off in
// one row must not harm the next. In the "malformed" row a good request follows the bad line and
// gets no answer, which shows that the connection ends at the first error.
TEST(ControlServer, AnswersEachMessageAndEndsThoseItCannotServe) {
  const std::string hello = encode(HelloRequest{});
  // The two oversized rows differ in how the excess shows: the first never sends a newline, so the
  // server must give up while still reading, and the second has kMaxLineBytes spaces and then its
  // newline, which is already too long. "slow" runs into request_time with a line begun but not
  // finished, and "silent" into hello_time without a byte sent.
  const Exchange exchanges[] = {
      {"valid", hello + encode(StateRequest{}), {"hello", "state"}, false},
      {"two in one write",
       hello + encode(StateRequest{}) + encode(StateRequest{}),
       {"hello", "state", "state"},
       false},
      {"command", hello + encode(CommandRequest{}), {"hello", "done"}, false},
      {"no hello first", encode(StateRequest{}), {"error:malformed"}, true},
      {"malformed",
       hello + "{\"type\":\"state\"\n" + encode(StateRequest{}),
       {"hello", "error:malformed"},
       true},
      {"not an object", "[1,2]\n", {"error:malformed"}, true},
      {"unknown version", "{\"type\":\"hello\",\"version\":7}\n", {"error:version"}, true},
      {"oversized",
       hello + std::string(kMaxLineBytes + 10, ' '),
       {"hello", "error:too-long"},
       true},
      {"oversized with its end", std::string(kMaxLineBytes, ' ') + "\n", {"error:too-long"}, true},
      {"slow", hello + "{\"type\":", {"hello", "error:timeout"}, true},
      {"silent", "", {"error:timeout"}, true},
  };
  Fixture fixture("table");
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(exchange.name);
    auto stream = fixture.raw();
    if (!exchange.sent.empty()) {
      ASSERT_TRUE(stream->write_all(exchange.sent, 2s).has_value());
    }
    // Passed in as the wish to wait for the close, and read afterwards as what really happened.
    bool closed = exchange.closed;
    std::vector<std::string> got;
    for (const std::string& line : lines_until(*stream, exchange.answers.size(), closed)) {
      got.push_back(type_or_code(line));
    }
    EXPECT_EQ(got, exchange.answers);
    EXPECT_EQ(closed, exchange.closed);
  }
  // Counted over the whole table: only the "command" row may reach the sink.
  EXPECT_EQ(fixture.commands.load(), 1);
}

TEST(ControlServer, RefusesCommandsToAPeerThatMayNotGiveThemButGoesOnServingIt) {
  Fixture fixture("refused", false);
  auto client = ControlClient::connect(fixture.endpoint, 2s);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_FALSE((*client)->hello().may_command);
  auto outcome = (*client)->command(Command::kRestart);
  // A refusal is an outcome with done false, not an error of the call: the exchange itself worked.
  // That is why the same connection can still ask for the state below.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(outcome->code, kErrorRefused);
  EXPECT_EQ(outcome->text, kRefusedText);
  EXPECT_EQ(fixture.commands.load(), 0);
  auto state = (*client)->state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, kRunning);
}

TEST(ControlServer, AWatcherIsToldOfEachChangeAndNoticeWhileAStuckOneHoldsUpNobody) {
  ServerLimits limits = Fixture::fast_limits();
  // Long enough that neither client is ended for idleness, so that the stuck one is let go because
  // of write_time.
  limits.idle_time = 60s;
  Fixture fixture("watch", true, limits);

  // A client that watches and never reads: its socket's buffer soon fills.
  auto stuck = fixture.raw();
  ASSERT_TRUE(stuck->write_all(encode(HelloRequest{}) + encode(WatchRequest{}), 1s).has_value());

  auto watcher = ControlClient::connect(fixture.endpoint, 2s);
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->watch().has_value());
  // A watcher is first told the current state, before anything has been published.
  auto first = (*watcher)->next(2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<BridgeState>(*first), kRunning);

  // The watcher reads as a window does, on a thread of its own.
  const BridgeState last{"Stopped", "", Mark::kAttention, "log", "1.5.0"};
  std::atomic<bool> saw_notice = false;
  std::atomic<bool> saw_last = false;
  std::atomic<bool> watcher_lost = false;
  std::thread reading([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(saw_notice && saw_last) && std::chrono::steady_clock::now() < deadline) {
      auto got = (*watcher)->next(200ms);
      if (!got) {
        // Nothing arrived within 200 ms, so the loop goes on. Another error means the watcher
        // itself was dropped, which the test must not confuse with a quiet spell.
        if (got.error().kind == ErrorKind::kUnreachable) continue;
        watcher_lost = true;
        return;
      }
      if (const auto* notice = std::get_if<Notice>(&*got))
        saw_notice = notice->title == "Server stopped";
      if (const auto* state = std::get_if<BridgeState>(&*got)) saw_last = *state == last;
    }
  });

  // Distinct states, one after another: the stuck one's buffer fills, and its connection is
  // ended, while the watcher is told of each in turn.
  BridgeState failed{"Failed to start", std::string(3000, 'x'), Mark::kAttention, "log", {}};
  // About 3000 bytes each, 600 states make some 1.8 MB, sent over at least 3 s. The first two
  // letters count in base 26 to keep the states distinct: i = 27 gives "bb", and the last, i =
  // 599, gives "bx".
  for (int i = 0; i < 600; ++i) {
    failed.reason[0] = static_cast<char>('a' + i % 26);
    failed.reason[1] = static_cast<char>('a' + i / 26);
    fixture.server->publish(failed);
    std::this_thread::sleep_for(5ms);
  }
  fixture.server->notice({"Server stopped", "It ended."});
  fixture.server->publish(last);
  // Joined before the flags are checked, so that they are final, and before the locals the thread
  // refers to go away.
  reading.join();
  EXPECT_FALSE(watcher_lost);
  EXPECT_TRUE(saw_notice);
  EXPECT_TRUE(saw_last);

  // The stuck client is let go once it does not take what it is sent in time.
  bool closed = true;
  (void)lines_until(*stuck, 0, closed);
  EXPECT_TRUE(closed);
}

TEST(ControlServer, AHandOverLastsAsLongAsTheConnectionOfTheProgramThatAnnouncedIt) {
  Fixture fixture("hand-over", false);
  std::mutex mutex;
  std::vector<bool> told;
  // The fixture's server is remade with a hand-over sink of the test's.
  fixture.server.reset();
  auto listener = shell::listen_control(fixture.endpoint);
  ASSERT_TRUE(listener.has_value());
  ControlServerSettings settings;
  settings.role = "service";
  settings.limits = Fixture::fast_limits();
  settings.hand_over = [&](bool pending) {
    std::lock_guard lock(mutex);
    told.push_back(pending);
  };
  fixture.server =
      std::make_unique<ControlServer>(std::move(*listener), std::move(settings), kRunning);
  const auto seen = [&](std::vector<bool> wanted) {
    return testing_wait([&] {
      std::lock_guard lock(mutex);
      // The whole history is compared, and it only grows. A second true from the repeated
      // hand-over would make {true} impossible to match from then on.
      return told == wanted;
    });
  };

  // Any user's program may hand its server over; saying it twice is one hand-over.
  auto owner = ControlClient::connect(fixture.endpoint, 2s);
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE((*owner)->hand_over().has_value());
  ASSERT_TRUE((*owner)->hand_over().has_value());
  EXPECT_TRUE(seen({true}));
  // Destroys the client, and its connection with it, without any message that takes the hand-over
  // back.
  owner->reset();
  EXPECT_TRUE(seen({true, false}));

  // One that is cut off ends its hand-over as well.
  auto raw = fixture.raw();
  // The broken line comes straight after the hand-over, so the server ends this connection while
  // the test still holds its own side open.
  ASSERT_TRUE(raw->write_all(encode(HelloRequest{}) + encode(HandOverRequest{}) + "{bad\n", 1s)
                  .has_value());
  EXPECT_TRUE(seen({true, false, true, false}));
}

TEST(ControlServer, TellsOneClientTooManyThatItIsBusy) {
  ServerLimits limits = Fixture::fast_limits();
  limits.max_clients = 2;
  // Without this a client could leave for idleness and free a place that the test counts as taken.
  limits.idle_time = 60s;
  Fixture fixture("busy", true, limits);
  auto one = ControlClient::connect(fixture.endpoint, 2s);
  auto two = ControlClient::connect(fixture.endpoint, 2s);
  ASSERT_TRUE(one.has_value() && two.has_value());
  auto three = ControlClient::connect(fixture.endpoint, 2s);
  ASSERT_FALSE(three.has_value());
  // The server's refusal reaches the caller as the error of connect, in place of the hello.
  EXPECT_EQ(three.error().message, kBusyText);
  // Once one has gone, there is room again.
  one->reset();
  // Polled, since the server needs a moment to notice that the first client has gone. Each trial
  // client is dropped at once.
  ASSERT_TRUE(
      testing_wait([&] { return ControlClient::connect(fixture.endpoint, 2s).has_value(); }));
}

// Of the 5 places 2 are kept, so peers that may not command can fill 3. uid 1000 takes two and
// meets its own limit, uid 1001 takes the third, and uid 1002 is turned away though it holds none.
// Two commanders then fill places 4 and 5.
TEST(ControlServer, OneUserCannotTakeEveryPlaceNorTheLastOnesKeptForThoseWhoMayCommand) {
  ServerLimits limits = Fixture::fast_limits();
  limits.max_clients = 5;
  limits.max_per_peer = 2;
  limits.kept_for_commanders = 2;
  limits.idle_time = 60s;
  const shell::ControlEndpoint endpoint{(socket_folder() / "places").string()};
  auto listener = shell::listen_control(endpoint);
  ASSERT_TRUE(listener.has_value());
  auto named = std::make_unique<NamedPeers>(std::move(*listener));
  // Taken before ownership moves to the server. The object itself stays where it is, so the
  // reference holds for as long as the server lives.
  NamedPeers& peers = *named;
  ControlServerSettings settings;
  settings.role = "service";
  settings.limits = limits;
  ControlServer server(std::move(named), std::move(settings), kRunning);
  const auto connect_as = [&](std::string who, bool may_command) {
    // Named first, then connected. The connections are made one after another, so each takes the
    // name queued just before it.
    peers.next({may_command, std::move(who)});
    return ControlClient::connect(endpoint, 2s);
  };

  // A user that holds its places (watchers that never read, say) is turned away beyond them...
  auto first = connect_as("uid 1000", false);
  auto second = connect_as("uid 1000", false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto third = connect_as("uid 1000", false);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, kPeerBusyText);
  // ...while another user still finds one, up to the places kept for those who may command.
  auto other = connect_as("uid 1001", false);
  ASSERT_TRUE(other.has_value());
  auto another = connect_as("uid 1002", false);
  ASSERT_FALSE(another.has_value());
  EXPECT_EQ(another.error().message, kBusyText);
  // Root and the service's group find those, and are not held to one user's share.
  auto admin = connect_as("uid 0", true);
  auto admin_again = connect_as("uid 0", true);
  ASSERT_TRUE(admin.has_value() && admin_again.has_value());
  EXPECT_TRUE((*admin)->hello().may_command);
  auto beyond = connect_as("uid 0", true);
  ASSERT_FALSE(beyond.has_value());
  // The general text, not the one for a single user's share: this peer is refused because all 5
  // places are taken, not because it already holds 2.
  EXPECT_EQ(beyond.error().message, kBusyText);
}

TEST(ControlServer, AFollowerIsToldWhenTheBridgeGoesAndFollowsItWhenItComesBack) {
  auto fixture = std::make_unique<Fixture>("follow");
  // A copy, because the follower thread goes on using the address after the fixture has been
  // destroyed.
  const shell::ControlEndpoint endpoint = fixture->endpoint;
  std::mutex mutex;
  std::vector<std::string> events;
  BridgeFollower follower;
  follower.connected = [&](const HelloAnswer& hello) {
    std::lock_guard lock(mutex);
    events.push_back("connected " + hello.role);
  };
  follower.state = [&](const BridgeState& state) {
    std::lock_guard lock(mutex);
    events.push_back(state.status);
  };
  follower.notice = [&](const Notice& notice) {
    std::lock_guard lock(mutex);
    events.push_back("notice " + notice.title);
  };
  follower.lost = [&] {
    std::lock_guard lock(mutex);
    events.push_back("lost");
  };
  // Declared after all that its callbacks use, so it is destroyed first: a jthread then asks its
  // thread to stop and joins it.
  std::jthread following(
      [&](std::stop_token stop) { follow_bridge(endpoint, follower, 50ms, sleep_for, stop); });
  const auto seen = [&](std::vector<std::string> wanted) {
    return testing_wait([&] {
      std::lock_guard lock(mutex);
      // Compares the complete list, so the order counts and so does each repetition. Attempts that
      // fail while the bridge is away must not add another "lost".
      return events == wanted;
    });
  };
  ASSERT_TRUE(seen({"connected service", "Running"}));
  fixture->server->notice({"Server stopped", "It ended."});
  ASSERT_TRUE(seen({"connected service", "Running", "notice Server stopped"}));
  fixture.reset();
  ASSERT_TRUE(seen({"connected service", "Running", "notice Server stopped", "lost"}));
  // The same name gives the same address, which is how the follower finds the new server.
  fixture = std::make_unique<Fixture>("follow");
  ASSERT_TRUE(seen({"connected service", "Running", "notice Server stopped", "lost",
                    "connected service", "Running"}));
}

// Both commands run for each case and print one line each, the status first. Status 0 means
// running and 3 not running; restart adds 4 for a refusal.
TEST(BridgeCommands, StatusAndRestartSayWhatTheBridgeSaysWithTheLsbStatuses) {
  Fixture service("commands-service", false);
  Fixture own("commands-own");
  // Nobody ever listens at this address, so connecting to it fails at once.
  const shell::ControlEndpoint nowhere{(socket_folder() / "commands-nowhere").string()};
  struct Case {
    const char* name;
    app::BridgeAddresses addresses;
    int status;
    std::string status_line;
    int restart;
    std::string restart_line;
  };
  const std::string refused = "Not restarted: " + std::string(kRefusedText);
  // In the first row the user's own copy is reachable too, yet the refusal by the service stands
  // and nothing falls back to that copy. In the last two rows nothing answers, and the flag alone
  // changes the text: "Stopped" when the service is enabled, otherwise that nothing runs.
  const Case cases[] = {
      {"the service, to a user outside its group",
       {service.endpoint, own.endpoint, true},
       0,
       "Running",
       4,
       refused},
      {"the user's own copy when no service runs",
       {nowhere, own.endpoint, false},
       0,
       "Running",
       0,
       "The bridge server is restarting"},
      {"nothing runs",
       {nowhere, nowhere, false},
       3,
       std::string(app::kNothingRunsText),
       3,
       std::string(app::kNothingRunsText)},
      {"the service is enabled but stopped",
       {nowhere, std::nullopt, true},
       3,
       "Stopped",
       3,
       "Stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> printed;
    const auto print = [&](const std::string& line) { printed.push_back(line); };
    EXPECT_EQ(app::status_command(c.addresses, print), c.status);
    EXPECT_EQ(app::restart_server_command(c.addresses, print), c.restart);
    EXPECT_EQ(printed, (std::vector<std::string>{c.status_line, c.restart_line}));
  }
  EXPECT_EQ(service.commands.load(), 0);
  // Only the second row reaches a bridge that lets the user command it, hence one restart in all.
  EXPECT_EQ(own.commands.load(), 1);

  // Any state but "Running" is a status of 3, told with its reason.
  service.server->publish(
      {"Failed to start", "the printer server does not answer", Mark::kAttention, "log", {}});
  std::vector<std::string> printed;
  EXPECT_EQ(app::status_command({service.endpoint, std::nullopt, true},
                                [&](const std::string& line) { printed.push_back(line); }),
            3);
  EXPECT_EQ(printed,
            std::vector<std::string>{"Failed to start: the printer server does not answer"});
}

TEST(ControlEndpoint, AnEndpointInUseIsNotTakenOverAndAStaleOneIs) {
  const shell::ControlEndpoint endpoint{(socket_folder() / "taken").string()};
  auto first = shell::listen_control(endpoint);
  ASSERT_TRUE(first.has_value());
  struct stat made {};
  ASSERT_EQ(::stat(endpoint.address.c_str(), &made), 0);
  // On Linux, connecting to a Unix socket needs write permission on its file, so 0666 lets every
  // user connect. What a user may then do is decided for each request from its peer.
  EXPECT_EQ(made.st_mode & 0777, 0666u);
  auto second = shell::listen_control(endpoint);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("Another copy"), std::string::npos);

  // A socket file nobody listens at (a service that was killed) is replaced.
  const std::string stale = (socket_folder() / "stale").string();
  {
    // bind creates the socket file and close does not remove it, which leaves just what a killed
    // service would.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto replaced = shell::listen_control({stale});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;

  auto nobody = shell::connect_control({(socket_folder() / "nobody").string()}, 100ms);
  ASSERT_FALSE(nobody.has_value());
  // No socket file at all gives kUnreachable, unlike a bridge that is there but silent, as in the
  // next test.
  EXPECT_EQ(nobody.error().kind, ErrorKind::kUnreachable);
}

TEST(ControlClient, ABridgeThatTakesConnectionsButNeverAnswersIsNoBridgeThatIsNotThere) {
  // A service stopped with SIGSTOP, say: the kernel still takes connections for it.
  const shell::ControlEndpoint endpoint{(socket_folder() / "frozen").string()};
  // Listens but never accepts. The kernel completes connections by itself and queues them, so
  // connect succeeds and it is the wait for the hello that runs out after 200 ms.
  auto frozen = shell::listen_control(endpoint);
  ASSERT_TRUE(frozen.has_value());
  auto client = ControlClient::connect(endpoint, 200ms);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().kind, ErrorKind::kUnreachable);
  EXPECT_EQ(client.error().message, kNoHelloText);
  // Nor once its queue of connections is full.
  std::vector<std::unique_ptr<shell::ControlStream>> queued;
  std::optional<Error> refused;
  while (!refused && queued.size() < 100) {
    auto stream = shell::connect_control(endpoint, 50ms);
    if (stream) {
      queued.push_back(std::move(*stream));
    } else {
      refused = stream.error();
    }
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->kind, ErrorKind::kUnreachable) << refused->message;
}

TEST(ControlEndpoint, TheOwnEndpointIsThisUsersAlone) {
  // Not created here: listen_own_control has to make the folder itself, with access for its owner
  // only.
  const std::filesystem::path folder = socket_folder() / "own";
  const shell::ControlEndpoint endpoint{(folder / "control").string()};
  auto listener = shell::listen_own_control(endpoint);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  struct stat made {};
  ASSERT_EQ(::stat(folder.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(endpoint.address.c_str(), &made), 0);
  // Only the bits of group and others are looked at, and none of them may be set.
  EXPECT_EQ(made.st_mode & 0077, 0u);
  // Connects on a second thread so that accept can wait on this one. The stream is dropped at
  // once, but the connection stays queued and its peer can still be read.
  std::thread connecting([&] { (void)shell::connect_control(endpoint, 1s); });
  auto accepted = (*listener)->accept();
  // Joined before the ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable ends the program.
  connecting.join();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->peer.may_command);

  // A folder others may enter is not private: nothing listens there.
  const std::filesystem::path open = socket_folder() / "open";
  std::filesystem::create_directory(open);
  // Set explicitly, because the mode of a newly created folder is narrowed by the umask.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  EXPECT_FALSE(shell::listen_own_control({(open / "control").string()}).has_value());
}

}  // namespace
}  // namespace zivuzi::control
