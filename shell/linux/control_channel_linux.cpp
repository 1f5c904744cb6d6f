// The control channel's endpoint on Linux: a Unix stream socket. Who the peer is comes from the
// kernel (SO_PEERCRED, SO_PEERGROUPS), as it was when the peer connected.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "shell/control_channel.hpp"
#include "shell/linux/os_error.hpp"
#include "shell/linux/peer_rights.hpp"
#include "shell/linux/unique_fd.hpp"
#include "shell/service_setup.hpp"

namespace zivuzi::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServiceSocket = "/run/kestrova-zivuzi/control";
// Below $XDG_RUNTIME_DIR, for a user's own copy.
constexpr const char* kOwnSocketFolder = "kestrova-zivuzi";
constexpr const char* kOwnSocketName = "control";
constexpr int kBacklog = 16;

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return fail(format("The control socket's path is too long: {}", path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

class UnixStream : public ControlStream {
 public:
  explicit UnixStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::string> read_some(std::size_t max, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string bytes(std::max<std::size_t>(max, 1), '\0');
    for (;;) {
      if (closed_.load()) return fail("The connection has been closed");
      const ssize_t got = ::recv(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
      if (got >= 0) {
        // After close(), the shutdown reads as an end; it is a close all the same.
        if (got == 0 && closed_.load()) return fail("The connection has been closed");
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_message(errno));
      if (Clock::now() >= deadline) return fail("Nothing arrived in time", ErrorKind::kUnreachable);
      pollfd watched{fd_.get(), POLLIN, 0};
      if (::poll(&watched, 1, poll_ms(deadline)) < 0 && errno != EINTR) {
        return fail(os_message(errno));
      }
    }
  }

  Result<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
      if (closed_.load()) return fail("The connection has been closed");
      // MSG_NOSIGNAL: a peer that has gone is an error here, not a SIGPIPE for the process.
      const ssize_t sent =
          ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_message(errno));
      if (Clock::now() >= deadline) {
        return fail("The other side does not take what is sent", ErrorKind::kUnreachable);
      }
      pollfd watched{fd_.get(), POLLOUT, 0};
      if (::poll(&watched, 1, poll_ms(deadline)) < 0 && errno != EINTR) {
        return fail(os_message(errno));
      }
    }
    return {};
  }

  void close() override {
    // A shutdown, not a close: another thread may be waiting on the descriptor, and shutting it
    // down wakes that wait, where closing it would leave the number free for reuse under it.
    closed_.store(true);
    (void)::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Whether something accepts connections at `path` right now.
bool someone_listens(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

class UnixListener : public ControlListener {
 public:
  UnixListener(UniqueFd fd, UniqueFd wake, std::string path, bool own)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), own_(own) {
    struct stat made {};
    if (::stat(path_.c_str(), &made) == 0) inode_ = made.st_ino;
    if (!own_) service_group_ = service_group_id();
  }

  ~UnixListener() override {
    // The socket file goes with the listener, unless another one has taken its place.
    struct stat now {};
    if (inode_ != 0 && ::stat(path_.c_str(), &now) == 0 && now.st_ino == inode_) {
      (void)::unlink(path_.c_str());
    }
  }

  Result<Accepted> accept() override {
    for (;;) {
      pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(os_message(errno));
      }
      if (closed_.load() || (watched[1].revents & POLLIN) != 0)
        return fail("The listener is closed");
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return fail(os_message(errno));
      }
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        continue;  // a peer the kernel cannot name is nobody's to serve
      }
      Accepted accepted;
      accepted.peer.who = format("uid {}", credentials.uid);
      if (own_) {
        // The folder already keeps others out; the check is what the kernel says all the same.
        if (credentials.uid != ::geteuid()) continue;
        accepted.peer.may_command = true;
      } else {
        accepted.peer.may_command = peer_may_command(credentials.uid, credentials.gid,
                                                     peer_groups(client.get()), service_group_);
      }
      accepted.stream = std::make_unique<UnixStream>(std::move(client));
      return accepted;
    }
  }

  void close() override {
    closed_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }

 private:
  // The peer's supplementary groups as they were when it connected; none when the kernel cannot
  // tell (before Linux 4.13), which leaves the primary group and root.
  static std::vector<gid_t> peer_groups(int fd) {
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
      socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
        groups.resize(length / sizeof(gid_t));
        return groups;
      }
      if (errno != ERANGE) break;
      groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
  }

  UniqueFd fd_;
  UniqueFd wake_;
  std::string path_;
  bool own_;
  ino_t inode_ = 0;
  std::optional<gid_t> service_group_;
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<ControlListener>> listen_at(const std::string& path, bool own) {
  auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail(format("{} is there and is not a socket", path));
    if (someone_listens(*address)) return fail(format("Another copy listens at {}", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(format("{} cannot be replaced: {}", path, os_message(errno)));
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_message(errno));
  // The socket is made with the mode it keeps: no moment in which others could connect to the
  // owner's own one, and the service's is open to all from the start.
  const mode_t previous = ::umask(own ? 0177 : 0111);
  const int bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  const int bind_error = errno;
  ::umask(previous);
  if (bound != 0) return fail(format("Cannot listen at {}: {}", path, os_message(bind_error)));
  if (!own && ::chmod(path.c_str(), 0666) != 0) {
    return fail(format("Cannot open {} to every user: {}", path, os_message(errno)));
  }
  if (::listen(fd.get(), kBacklog) != 0) return fail(os_message(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(os_message(errno));
  return std::make_unique<UnixListener>(std::move(fd), std::move(wake), path, own);
}

}  // namespace

Result<std::unique_ptr<ControlListener>> listen_control(const ControlEndpoint& endpoint) {
  return listen_at(endpoint.address, false);
}

Result<std::unique_ptr<ControlStream>> connect_control(const ControlEndpoint& endpoint,
                                                       std::chrono::milliseconds timeout) {
  auto address = address_of(endpoint.address);
  if (!address) return std::unexpected(address.error());
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(os_message(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      return std::make_unique<UnixStream>(std::move(fd));
    }
    const int error = errno;
    // A full backlog: the listener is busy, not gone; it is tried again until the time is up.
    if (error == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A backlog still full at the end is a listener that does not take its connections, not one
    // that is gone.
    const ErrorKind kind = error == ENOENT || error == ECONNREFUSED || error == ENOTDIR
                               ? ErrorKind::kUnreachable
                               : ErrorKind::kOther;
    return fail(format("Cannot connect to {}: {}", endpoint.address, os_message(error)), kind);
  }
}

ControlEndpoint service_control_endpoint() { return {kServiceSocket}; }

std::optional<ControlEndpoint> own_control_endpoint() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return ControlEndpoint{std::string(runtime) + "/" + kOwnSocketFolder + "/" + kOwnSocketName};
}

Result<std::unique_ptr<ControlListener>> listen_own_control(const ControlEndpoint& endpoint) {
  const std::string& path = endpoint.address;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(format("Cannot make {}: {}", folder, os_message(errno)));
  }
  // An existing folder must be ours and closed to others, or the socket in it is not private.
  struct stat made {};
  if (::lstat(folder.c_str(), &made) != 0) return fail(os_message(errno));
  if (!S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() || (made.st_mode & 0077) != 0) {
    return fail(format("{} is not a folder of this user's alone", folder));
  }
  return listen_at(path, true);
}

}  // namespace zivuzi::shell
