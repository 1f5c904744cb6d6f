// Opening an address with the desktop's default handler: `xdg-open` from PATH, started as a
// process of its own (never through a shell), detached from ours.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "shell/url_opener.hpp"

extern char** environ;

namespace zivuzi::shell {

Result<void> open_url(const std::string& url) {
  // An address is never an option of the opener.
  if (url.empty() || url.front() == '-') return fail("not an address: " + url);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the opener and the browser it may start outlive us and our terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(std::generic_category().message(error));
  // Nobody waits for the opener; this thread collects its exit so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {

std::string file_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : file.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

}  // namespace

Result<void> open_file(const std::filesystem::path& file) {
  if (!file.is_absolute()) return fail("not an absolute path: " + file.string());
  return open_url(file_uri(file));
}

}  // namespace zivuzi::shell
