// One instance per user on Linux: a lock file held with flock() and a Unix-domain socket beside
// it, both in the user's runtime directory. A later launch that finds the lock taken connects
// to the socket and sends its hand-over text. Only connections from our own user are read.

#include "shell/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "shell/linux/glib_app_shell.hpp"
#include "shell/single_instance.hpp"

namespace zivuzi::shell {
namespace {

constexpr int kClientTimeoutSeconds = 5;
constexpr char kAck = 1;

std::string system_message(int error) { return std::generic_category().message(error); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// $XDG_RUNTIME_DIR (private to the user by the desktop's rules), else a directory of our own in
// the temporary folder that we create with mode 0700 and check before use.
Result<std::filesystem::path> runtime_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  dir /= format("{}-{}", identifier, static_cast<unsigned long>(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(format("{}: {}", dir.string(), system_message(errno)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(dir.string() + ": " + system_message(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return fail(dir.string() + " is not a private directory of this user");
  }
  return dir;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return fail(text + ": path too long for a socket");
  text.copy(address.sun_path, text.size());
  return address;
}

std::string working_directory_text() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  const std::string& text = cwd.native();
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text
                                                                                 : std::string();
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Hands the text to the instance listening at `address`. False when nobody listens there.
bool hand_over(const sockaddr_un& address, std::string_view text) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const timeval timeout{kClientTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  if (!send_all(fd.get(), text)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  // Wait (bounded) until the running instance has read it; its answer carries nothing else.
  char ack = 0;
  while (::recv(fd.get(), &ack, 1, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// The listening side: the socket, its accept source and one read source per connection, all
// on the shell's main context.
class Listener : public InstanceGuard {
 public:
  Listener(Fd lock, Fd socket, std::filesystem::path socket_path, GMainContext* context,
           SecondLaunchHandler handler)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        socket_path_(std::move(socket_path)),
        context_(context),
        handler_(std::move(handler)) {
    accept_source_ = g_unix_fd_source_new(socket_.get(), G_IO_IN);
    g_source_set_callback(accept_source_, G_SOURCE_FUNC(+on_accept), this, nullptr);
    g_source_attach(accept_source_, context_);
  }

  ~Listener() override {
    g_source_destroy(accept_source_);
    g_source_unref(accept_source_);
    while (!connections_.empty()) g_source_destroy(connections_.front()->source);
    ::unlink(socket_path_.c_str());
  }

 private:
  struct Connection {
    Listener* owner;
    Fd fd;
    std::string data;
    GSource* source = nullptr;
  };

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    for (;;) {
      Fd peer(::accept4(self->socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) break;
      // Anyone who can reach the socket could otherwise make us act; only our own user may.
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        continue;
      }
      self->watch(std::move(peer));
    }
    return G_SOURCE_CONTINUE;
  }

  void watch(Fd peer) {
    auto* connection = new Connection{this, std::move(peer), {}, nullptr};
    connection->source =
        g_unix_fd_source_new(connection->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP));
    g_source_set_callback(connection->source, G_SOURCE_FUNC(+on_readable), connection,
                          [](gpointer data) {
                            auto* c = static_cast<Connection*>(data);
                            std::erase(c->owner->connections_, c);
                            g_source_unref(c->source);
                            delete c;
                          });
    connections_.push_back(connection);
    g_source_attach(connection->source, context_);
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (got > 0) {
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        if (!collect_second_launch(connection->data, piece)) continue;
      } else if (got < 0) {
        return G_SOURCE_REMOVE;
      }
      // The whole text (or the peer's end) has arrived.
      send_all(fd, std::string_view(&kAck, 1));
      SecondLaunchHandler& handler = connection->owner->handler_;
      if (handler) handler(decode_second_launch(connection->data));
      return G_SOURCE_REMOVE;
    }
  }

  Fd lock_;
  Fd socket_;
  std::filesystem::path socket_path_;
  GMainContext* context_;
  SecondLaunchHandler handler_;
  GSource* accept_source_ = nullptr;
  std::vector<Connection*> connections_;
};

}  // namespace

ClaimPatience default_claim_patience() {
  return {100, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }};
}

Result<InstanceClaim> claim_single_instance(AppShell& shell, std::string_view identifier,
                                            std::span<const std::string> args,
                                            SecondLaunchHandler on_second_launch) {
  return claim_single_instance(shell, identifier, args, std::move(on_second_launch),
                               default_claim_patience());
}

Result<InstanceClaim> claim_single_instance(AppShell& shell, std::string_view identifier,
                                            std::span<const std::string> args,
                                            SecondLaunchHandler on_second_launch,
                                            const ClaimPatience& patience) {
  GMainContext* context = main_context_of(shell);
  if (context == nullptr) return fail("single instance needs the GLib shell");
  auto dir = runtime_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path lock_path =
      *dir / (std::string(identifier) + std::string(kLockSuffix));
  const std::filesystem::path socket_path =
      *dir / (std::string(identifier) + std::string(kListenerClassSuffix));
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(lock_path.string() + ": " + system_message(errno));
  const std::string message = encode_second_launch(working_directory_text(), args);
  for (int attempt = 1; ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EWOULDBLOCK) return fail(lock_path.string() + ": " + system_message(errno));
    InstanceClaim claim;
    if (hand_over(*address, message)) {
      claim.outcome = InstanceClaim::Outcome::kHandedOver;
      return claim;
    }
    // The holder may be between taking the lock and listening (its socket file may even be a
    // stale one it is about to replace): give it a moment before running beside it.
    if (attempt >= patience.attempts) {
      claim.outcome = InstanceClaim::Outcome::kUnlisted;
      return claim;
    }
    if (patience.pause) patience.pause();
  }

  // We hold the lock, so a socket file left behind is stale.
  ::unlink(socket_path.c_str());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail("socket: " + system_message(errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail(socket_path.string() + ": " + system_message(errno));
  }
  InstanceClaim claim;
  claim.outcome = InstanceClaim::Outcome::kFirst;
  claim.guard = std::make_unique<Listener>(std::move(lock), std::move(socket), socket_path, context,
                                           std::move(on_second_launch));
  return claim;
}

}  // namespace zivuzi::shell
