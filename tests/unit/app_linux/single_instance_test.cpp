// Single instance on Linux: the lock file and the socket in a runtime directory of the test's.

#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "shell/linux/single_instance_linux.hpp"

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;

// Runs claim_single_instance against real locks and sockets, with XDG_RUNTIME_DIR pointed at a new
// temporary directory so that the tests stay apart from the user's own session. Two files there
// carry the protocol: an instance holds its claim through a flock on the one ending in "-sim", and
// later launches reach it through the Unix socket ending in "-sic". The tests play the other party
// in turn as a thread with its own shell, a bare flock, a hand-made listener and a forked child,
// then check the outcome and what is left in the directory.
constexpr std::string_view kId = "com.kestrova.zivuzi";

// The environment belongs to the whole process, so the fixture puts back what it changed;
// otherwise later tests in this program would see a directory that no longer exists.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("zivuzi-si-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. The
    // optional keeps "was unset" apart from "was empty".
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~SingleInstanceTest() override {
    saved_ ? ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }

  static std::unique_ptr<AppShell> new_shell() { return std::move(*make_app_shell({})); }

  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsDirectoryAndArguments) {
  auto first_shell = new_shell();
  // The callback refers to these vectors and to the shell, so all of them are declared before the
  // claim: locals are destroyed in reverse order, and the claim goes first.
  std::vector<SecondLaunch> launches;
  std::vector<bool> on_main;
  auto first = claim_single_instance(*first_shell, kId, std::vector<std::string>{"zivuzi"},
                                     [&](SecondLaunch launch) {
                                       launches.push_back(std::move(launch));
                                       on_main.push_back(first_shell->on_main_thread());
                                     });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->outcome, InstanceClaim::Outcome::kFirst);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "com.kestrova.zivuzi-sim"));

  std::optional<InstanceClaim::Outcome> second_outcome;
  std::thread second;
  first_shell->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    // The second launch needs a thread of its own because the main thread must stay in the loop to
    // read what is handed over.
    second = std::thread([&] {
      // The second process: a shell of its own, never run.
      auto second_shell = new_shell();
      const std::vector<std::string> args = {"/opt/zivuzi/zivuzi", "--minimized", "a|b"};
      auto claim = claim_single_instance(*second_shell, kId, args, [](SecondLaunch) {});
      // Stays empty when the claim fails, so the comparison after the join fails too instead of
      // passing by chance.
      if (claim) second_outcome = claim->outcome;
      // The hand-over is read on the main thread; wait until it has been.
      (void)first_shell->invoke([] {});
      first_shell->request_exit(0);
    });
  });
  // The join also makes the thread's write to second_outcome visible here.
  second.join();
  ASSERT_EQ(second_outcome, InstanceClaim::Outcome::kHandedOver);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cwd, std::filesystem::current_path().string());
  // "a|b" cannot survive the "|"-joined text; that is the format's, and nobody reads them.
  EXPECT_THAT(launches[0].args, ElementsAre("/opt/zivuzi/zivuzi", "--minimized", "a", "b"));
  EXPECT_THAT(on_main, ElementsAre(true));
}

// An instance still starting: it holds the lock but does not listen yet. The later launch keeps
// trying (the pauses are the test's, so nothing here waits on the clock).
class HeldLockTest : public SingleInstanceTest {
 protected:
  HeldLockTest() {
    // A flock belongs to the open file description, not to the process. This separate open
    // therefore conflicts with the one made by the code under test, although both happen in the
    // same process.
    held_ = ::open((dir_ / "com.kestrova.zivuzi-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(held_, 0);
    EXPECT_EQ(::flock(held_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLockTest() override { release(); }

  // Closing the only descriptor drops the lock. The -1 makes a second call harmless, which matters
  // because a test may release early and the destructor releases again.
  void release() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

  // Claims with five attempts and a pause function that counts its calls and then runs the test's
  // own step, if there is one. Pauses fall between attempts, so five failed attempts give four
  // pauses, and success on the second attempt gives one.
  Result<InstanceClaim> claim(AppShell& shell, std::function<void()> pause) {
    pauses_ = 0;
    return claim_single_instance(shell, kId, std::vector<std::string>{"zivuzi", "x"},
                                 [](SecondLaunch) {}, {5, [&, pause] {
                                                         ++pauses_;
                                                         if (pause) pause();
                                                       }});
  }

  int held_ = -1;
  int pauses_ = 0;
};

TEST_F(HeldLockTest, WhenNobodyListensInTimeTheLaunchRunsAsANormalInstance) {
  auto shell = new_shell();
  auto claimed = claim(*shell, nullptr);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
  EXPECT_EQ(claimed->outcome, InstanceClaim::Outcome::kUnlisted);
  EXPECT_EQ(claimed->guard, nullptr);
  EXPECT_EQ(pauses_, 4);  // five attempts
  // Without the lock the launch must not create the socket, since that name belongs to the holder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.kestrova.zivuzi-sic"));
}

TEST_F(HeldLockTest, AListenerThatAppearsMeanwhileGetsTheHandOver) {
  // The holder's listener, opened only after the first attempt has failed.
  int listener = -1;
  std::thread reader;
  std::string received;
  // Serves as the pause step, which can be called more than once; the check on the descriptor
  // keeps it from binding a second time.
  auto open_listener = [&] {
    if (listener >= 0) return;
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "com.kestrova.zivuzi-sic").string();
    // copy() writes no terminator. The zeroed structure and the byte held back here keep the path
    // terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Accepting needs another thread, because this one is inside claim(). The reader takes
    // everything up to the end of the stream and only then sends its one-byte acknowledgement.
    reader = std::thread([&] {
      const int peer = ::accept(listener, nullptr, nullptr);
      char buffer[256];
      ssize_t got;
      while ((got = ::read(peer, buffer, sizeof buffer)) > 0) received.append(buffer, got);
      const char ack = 1;
      (void)::write(peer, &ack, 1);
      ::close(peer);
    });
  };
  auto shell = new_shell();
  auto claimed = claim(*shell, open_listener);
  // Not joinable if the pause never ran. The join must come before `received` is read.
  if (reader.joinable()) reader.join();
  if (listener >= 0) ::close(listener);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
  EXPECT_EQ(claimed->outcome, InstanceClaim::Outcome::kHandedOver);
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(received, encode_second_launch(std::filesystem::current_path().string(),
                                           std::vector<std::string>{"zivuzi", "x"}));
}

TEST_F(HeldLockTest, AHolderThatEndsMeanwhileLeavesTheClaimToUs) {
  auto shell = new_shell();
  // The first attempt meets the lock, the pause drops it, and the second attempt obtains it: one
  // pause in all.
  auto claimed = claim(*shell, [&] { release(); });
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
  EXPECT_EQ(claimed->outcome, InstanceClaim::Outcome::kFirst);
  EXPECT_NE(claimed->guard, nullptr);
  EXPECT_EQ(pauses_, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "com.kestrova.zivuzi-sic"));
}

TEST_F(SingleInstanceTest, AnEndedInstanceLeavesNothingThatBlocksTheNext) {
  // An instance that ends without clean-up, as a killed one does: its socket file stays behind,
  // its lock goes with the process.
  const pid_t instance = ::fork();
  ASSERT_GE(instance, 0);
  // The child leaves through _exit, so no destructor runs: the socket file stays, and the fixture
  // does not delete the directory the parent still uses.
  if (instance == 0) {
    auto shell = new_shell();
    auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
    ::_exit(claim && claim->outcome == InstanceClaim::Outcome::kFirst ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(instance, &status, 0), instance);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Confirms the leftover socket is really there; without it the second claim would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(dir_ / "com.kestrova.zivuzi-sic"));

  auto shell = new_shell();
  auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_EQ(claim->outcome, InstanceClaim::Outcome::kFirst);
}

TEST_F(SingleInstanceTest, WithoutARuntimeDirectoryAPrivateOneIsMadeAndCheckedInTheTempFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::filesystem::path tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::filesystem::path ours = tmp / ("com.kestrova.zivuzi-" + std::to_string(::getuid()));
  {
    // The scope ends this claim and its shell before the directory is removed and replaced below.
    auto shell = new_shell();
    auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
    ASSERT_TRUE(claim.has_value()) << claim.error().message;
    struct stat info {};
    // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
    ASSERT_EQ(::lstat(ours.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Someone else's directory of that name (here: one open to all) is refused, not used.
  std::filesystem::remove_all(ours);
  ::mkdir(ours.c_str(), 0777);
  ::chmod(ours.c_str(), 0777);
  auto shell = new_shell();
  auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(claim.has_value());
  EXPECT_THAT(claim.error().message, ::testing::HasSubstr("not a private directory"));
}

}  // namespace
}  // namespace zivuzi::shell
