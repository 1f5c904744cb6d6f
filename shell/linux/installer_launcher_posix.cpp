#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/command_line.hpp"
#include "shell/installer_launcher.hpp"

namespace zivuzi::shell {
namespace {

// A program named without a folder is looked up in PATH, as the Windows shell would find it.
std::string resolve_program(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.find('/') != std::string::npos) return text;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    // Appended piece by piece: assigning "." here makes GCC 12 warn falsely (-Wrestrict, its bug
    // 105329) in the release build.
    std::string candidate(dirs.substr(0, colon));
    if (candidate.empty()) candidate.push_back('.');
    candidate += '/';
    candidate += text;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return text;
    dirs.remove_prefix(colon + 1);
  }
}

// Adds execute permission wherever read permission is granted.
void mark_executable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  mode_t mode = info.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  ::chmod(path.c_str(), mode);
}

}  // namespace

void launch_installer(const std::filesystem::path& program, const std::string& arguments) {
  const std::string path = resolve_program(program);
  // Only a file we wrote ourselves is marked; a program found in PATH is left as it is.
  if (program.has_parent_path()) mark_executable(path);

  // Everything the children need is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = split_windows_arguments(arguments);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A file the kernel cannot run itself (a script without "#!") goes to the shell, as execvp
  // does it.
  std::string shell = "/bin/sh";
  std::vector<char*> shell_argv;
  shell_argv.push_back(shell.data());
  for (char* arg : argv) shell_argv.push_back(arg);

  // The installer outlives us: start it from an intermediate child that ends at once, so it is
  // nobody's child to reap and takes no descriptor of ours but the standard streams.
  const pid_t middle = ::fork();
  if (middle < 0) return;
  if (middle == 0) {
    const pid_t installer = ::fork();
    if (installer == 0) {
      ::setsid();
      ::close_range(3, ~0U, 0);
      ::execv(path.c_str(), argv.data());
      if (errno == ENOEXEC) ::execv(shell.c_str(), shell_argv.data());
      ::_exit(127);
    }
    ::_exit(installer < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zivuzi::shell
