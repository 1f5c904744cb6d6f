// A stand-in server for the child-process tests. It takes no arguments (the server gets none);
// the variable ZIVUZI_HELPER_MODE picks what it does:
//   report      (also when unset) prints its arguments, environment, standard-input state and
//               open descriptors, one per line
//   write       writes the hex-encoded bytes of ZIVUZI_HELPER_STDOUT_HEX to standard output, then
//               ZIVUZI_HELPER_HUGE bytes "h" and a line feed when that is set, then the bytes of
//               ZIVUZI_HELPER_STDOUT_TAIL_HEX; then those of ZIVUZI_HELPER_STDERR_HEX to standard
//               error
//   flood       writes ZIVUZI_HELPER_LINES numbered lines of ZIVUZI_HELPER_WIDTH bytes (line
//               feed included, default 80) to standard output, and also to standard error when
//               ZIVUZI_HELPER_STREAMS is "both"
//   hang        prints "ready" and then waits until it is killed
//   stubborn    ignores SIGTERM, prints "ready" and then waits until it is killed
//   grandchild  starts a process of its own that sleeps 60 s with its streams on /dev/null,
//               prints "grandchild=<pid>" and waits until it is killed
// Except for hang and grandchild it then exits with ZIVUZI_HELPER_EXIT (default 0).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
extern char** environ;
#endif

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void write_all(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void flood() {
  const long lines = env_number("ZIVUZI_HELPER_LINES", 1000);
  const long width = env_number("ZIVUZI_HELPER_WIDTH", 80);
  const bool both = env_or("ZIVUZI_HELPER_STREAMS", "out") == "both";
  static char out_buffer[1 << 16];
  static char err_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  std::setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
  std::string line;
  for (long i = 0; i < lines; ++i) {
    for (std::FILE* stream : {stdout, stderr}) {
      if (stream == stderr && !both) continue;
      char head[32];
      std::snprintf(head, sizeof head, "%s %09ld ", stream == stdout ? "out" : "err", i);
      line.assign(head);
      line.resize(static_cast<std::size_t>(width > 1 ? width - 1 : 0), 'x');
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stream);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

#ifndef _WIN32
void report(char** argv, int argc) {
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("env:%s\n", *entry);

  struct stat info {};
  const bool is_pipe = ::fstat(0, &info) == 0 && S_ISFIFO(info.st_mode);
  // A pipe whose writer is still open and silent shows nothing within the wait; an ended or
  // closed one reports at once, so a fault never waits for the full time.
  pollfd in{0, POLLIN, 0};
  const int ready = ::poll(&in, 1, 300);
  const char* state = ready == 0 ? "open" : (in.revents & POLLIN) ? "readable" : "ended";
  if (ready > 0 && (in.revents & POLLIN)) {
    char byte;
    state = ::read(0, &byte, 1) == 0 ? "ended" : "data";
  }
  std::printf("stdin=%s %s\n", is_pipe ? "pipe" : "other", state);

  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      if (!fds.empty()) fds += ",";
      fds += entry->d_name;
    }
    ::closedir(dir);
  }
  std::printf("fds=%s\n", fds.c_str());
  for (int fd : {1, 2}) {
    struct stat stream {};
    std::printf("fd%d=%s\n", fd,
                ::fstat(fd, &stream) == 0 && S_ISFIFO(stream.st_mode) ? "pipe" : "other");
  }
  std::fflush(stdout);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

void start_grandchild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::sleep(60);
    ::_exit(0);
  }
  std::printf("grandchild=%ld\n", static_cast<long>(pid));
  std::fflush(stdout);
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string mode = env_or("ZIVUZI_HELPER_MODE", "report");
  if (mode == "write") {
    write_all(stdout, from_hex(env_or("ZIVUZI_HELPER_STDOUT_HEX", "")));
    if (const long huge = env_number("ZIVUZI_HELPER_HUGE", 0); huge > 0) {
      write_all(stdout, std::string(static_cast<std::size_t>(huge), 'h') + "\n");
    }
    write_all(stdout, from_hex(env_or("ZIVUZI_HELPER_STDOUT_TAIL_HEX", "")));
    write_all(stderr, from_hex(env_or("ZIVUZI_HELPER_STDERR_HEX", "")));
  } else if (mode == "flood") {
    flood();
#ifndef _WIN32
  } else if (mode == "report") {
    report(argv, argc);
  } else if (mode == "hang") {
    write_all(stdout, "ready\n");
    wait_forever();
  } else if (mode == "stubborn") {
    std::signal(SIGTERM, SIG_IGN);
    write_all(stdout, "ready\n");
    wait_forever();
  } else if (mode == "grandchild") {
    start_grandchild();
    wait_forever();
#endif
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 125;
  }
  return static_cast<int>(env_number("ZIVUZI_HELPER_EXIT", 0));
}
