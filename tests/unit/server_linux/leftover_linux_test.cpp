// Real processes: the binding of a child to our life, and ending a recorded process only when
// it still is that process.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell/linux/life_binding.hpp"
#include "shell/process_identity.hpp"

extern char** environ;

namespace zivuzi::shell {
namespace {

using namespace std::chrono_literals;

// A child that sleeps for a minute unless ended; reaped by the test.
pid_t start_sleeper(const std::filesystem::path& program = "/bin/sleep") {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// How the child ended, waiting at most `limit`; nothing while it still runs then.
std::optional<int> ended_by_signal(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void end_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(LifeBinding, OurEndEndsTheChildUnlessItWasReleased) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "bound");
    const pid_t child = start_sleeper();
    {
      auto binding = LifeBinding::bind(child);
      ASSERT_TRUE(binding) << binding.error().message;
      if (released) {
        ASSERT_TRUE(binding->release());
      }
      // Dropping our end is what the kernel does for every way our process ends.
    }
    if (released) {
      EXPECT_EQ(ended_by_signal(child, 300ms), std::nullopt) << "a released child runs on";
      end_and_reap(child);
    } else {
      EXPECT_EQ(ended_by_signal(child, 10s), SIGKILL);
    }
  }
}

TEST(EndProcessIfSame, EndsOnlyTheVeryProcessThatWasRecorded) {
  const pid_t child = start_sleeper();
  auto identity = identify_process(child);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->executable, std::filesystem::canonical("/bin/sleep"));

  ProcessIdentity later = *identity;
  later.start_time += 1;
  ProcessIdentity other_program = *identity;
  other_program.executable = "/usr/bin/python3";
  for (const ProcessIdentity& stranger : {later, other_program}) {
    EXPECT_EQ(end_process_if_same(stranger, 5s), EndIfSameOutcome::kStranger);
  }
  EXPECT_EQ(ended_by_signal(child, 100ms), std::nullopt) << "a stranger was touched";

  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kEnded);
  EXPECT_EQ(ended_by_signal(child, 0ms), SIGKILL) << "it is gone when the call returns";
  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kNotRunning);
}

TEST(EndProcessIfSame, AnExecutableReplacedOnDiskIsStillRecognised) {
  const auto dir = std::filesystem::temp_directory_path() / "zivuzi-replaced-server";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto program = dir / "hublet";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
  const pid_t child = start_sleeper(program);
  auto identity = identify_process(child);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->executable, program);
  // An update puts a new file in its place.
  std::filesystem::remove(program);
  std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), program);
  EXPECT_EQ(end_process_if_same(*identity, 5s), EndIfSameOutcome::kEnded);
  EXPECT_EQ(ended_by_signal(child, 0ms), SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivuzi::shell
