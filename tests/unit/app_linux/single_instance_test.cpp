// Single instance on Linux: the lock file and the socket in a runtime directory of the test's.

#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace zivuzi::shell {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kId = "com.kestrova.zivuzi";

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("zivuzi-si-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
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
    second = std::thread([&] {
      // The second process: a shell of its own, never run.
      auto second_shell = new_shell();
      const std::vector<std::string> args = {"/opt/zivuzi/zivuzi", "--minimized", "a|b"};
      auto claim = claim_single_instance(*second_shell, kId, args, [](SecondLaunch) {});
      if (claim) second_outcome = claim->outcome;
      // The hand-over is read on the main thread; wait until it has been.
      (void)first_shell->invoke([] {});
      first_shell->request_exit(0);
    });
  });
  second.join();
  ASSERT_EQ(second_outcome, InstanceClaim::Outcome::kHandedOver);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cwd, std::filesystem::current_path().string());
  // "a|b" cannot survive the "|"-joined text; that is the format's, and nobody reads them.
  EXPECT_THAT(launches[0].args, ElementsAre("/opt/zivuzi/zivuzi", "--minimized", "a", "b"));
  EXPECT_THAT(on_main, ElementsAre(true));
}

TEST_F(SingleInstanceTest, ALockHeldWithoutAListenerStartsANormalInstance) {
  // An instance still starting: it holds the lock but does not listen yet.
  const std::filesystem::path lock_path = dir_ / "com.kestrova.zivuzi-sim";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto shell = new_shell();
  auto claim =
      claim_single_instance(*shell, kId, std::vector<std::string>{"zivuzi"}, [](SecondLaunch) {});
  ::close(held);
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_EQ(claim->outcome, InstanceClaim::Outcome::kUnlisted);
  EXPECT_EQ(claim->guard, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.kestrova.zivuzi-sic"));
}

TEST_F(SingleInstanceTest, AnEndedInstanceLeavesNothingThatBlocksTheNext) {
  // An instance that ends without clean-up, as a killed one does: its socket file stays behind,
  // its lock goes with the process.
  const pid_t instance = ::fork();
  ASSERT_GE(instance, 0);
  if (instance == 0) {
    auto shell = new_shell();
    auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
    ::_exit(claim && claim->outcome == InstanceClaim::Outcome::kFirst ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(instance, &status, 0), instance);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    auto shell = new_shell();
    auto claim = claim_single_instance(*shell, kId, {}, [](SecondLaunch) {});
    ASSERT_TRUE(claim.has_value()) << claim.error().message;
    struct stat info {};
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
