#include "zivuzi/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/paths.hpp"
#include "tests/support/server_fakes.hpp"

namespace zivuzi::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zivuzi-launch-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  LaunchSettings settings() {
    LaunchSettings s;
    s.data_dir = root_ / "data" / "com.kestrova.zivuzi";
    s.executable = root_ / "app" / "zivuzi";
    s.set_status = status_.sink();
    s.start_update_cycle = status_.update_cycle();
    s.http_factory = http_.factory();
    s.sleep = sleeper_.sleeper();
    s.clock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{7}}; };
    s.write_error = [this](std::string_view line) { errors_.emplace_back(line); };
    return s;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path root_;
  fakes::StatusLog status_;
  fakes::HttpScript http_{{200}};
  fakes::CountingSleeper sleeper_;
  std::vector<std::string> errors_;
};

TEST_F(LaunchTest, StartsTheServerBesideUsThenTheLogWriterAndTheMonitor) {
  auto terminations = std::make_shared<std::atomic<int>>(0);
  std::vector<shell::SpawnCommand> commands;
  auto s = settings();
  s.spawn = [&](const shell::SpawnCommand& command) -> Result<shell::SpawnedChild> {
    commands.push_back(command);
    auto events = std::make_shared<shell::EventQueue>(2, 1);
    events->push(shell::StdoutLine{"  hello\n"});
    events->push(shell::Terminated{3, std::nullopt});
    events->producer_done();
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), events};
  };
  // The end is told once its line is in the log, so whoever is told can point there.
  std::vector<std::string> log_at_end;
  std::vector<std::optional<std::int32_t>> end_codes;
  s.on_end = [&](const shell::Terminated& end) {
    log_at_end.push_back(read(s.data_dir / "zivuzi.log"));
    end_codes.push_back(end.code);
  };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot);
  ASSERT_TRUE(result.started);
  result.log_writer.join();
  result.status_monitor.join();

  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, shell::locate_sidecar(root_ / "app", "hublet"));
  EXPECT_EQ(commands[0].program.parent_path(), root_ / "app");
  EXPECT_EQ(commands[0].program.stem(), "hublet");
  const std::string config = shell::path_to_text(s.data_dir / "config.json");
  EXPECT_THAT(commands[0].env,
              ElementsAre(Pair("MODE", "web"), Pair("PORT", "9876"), Pair("CONFIG_PATH", config),
                          Pair("ZIVUZI_SHELL", "true")));
  EXPECT_TRUE(std::filesystem::is_directory(s.data_dir)) << "made with its parents";
  const std::string log = "00:00:07 hello\n00:00:07 [terminated] code=Some(3) signal=None\n";
  EXPECT_EQ(read(s.data_dir / "zivuzi.log"), log);
  EXPECT_THAT(log_at_end, ElementsAre(log));
  EXPECT_THAT(end_codes, ElementsAre(3));
  EXPECT_EQ(status_.statuses, std::vector<ServerStatus>{ServerStatus::kRunning});
  EXPECT_EQ(status_.update_cycles, 1);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(slot.take_and_terminate()) << "the record went into the slot";
  EXPECT_EQ(*terminations, 1);
}

TEST_F(LaunchTest, WithoutADataDirectoryThePathsAreBareNames) {
  std::vector<shell::SpawnCommand> commands;
  auto s = settings();
  s.data_dir.clear();
  s.spawn = [&](const shell::SpawnCommand& command) -> Result<shell::SpawnedChild> {
    commands.push_back(command);
    return fail("No such file or directory");
  };
  ChildSlot slot;
  launch_server(s, slot);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0].env, ::testing::Contains(Pair("CONFIG_PATH", "config.json")));
}

TEST_F(LaunchTest, AFailedStartWritesOneLineReportsFailureAndStartsNothing) {
  auto s = settings();
  s.spawn = [](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    return fail("No such file or directory");
  };
  std::vector<std::string> told;
  s.spawn_failed = [&](const std::string& error) {
    told.push_back(error);
    EXPECT_TRUE(status_.statuses.empty()) << "the reason comes before the status";
  };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot);
  EXPECT_FALSE(result.started);
  EXPECT_THAT(told, ElementsAre("No such file or directory"));
  EXPECT_FALSE(result.log_writer.joinable());
  EXPECT_FALSE(result.status_monitor.joinable());
  EXPECT_THAT(errors_,
              ElementsAre("[zivuzi-shell] Failed to spawn sidecar: No such file or directory\n"));
  EXPECT_EQ(status_.statuses, std::vector<ServerStatus>{ServerStatus::kFailedToStart});
  EXPECT_EQ(status_.update_cycles, 0);
  EXPECT_EQ(http_.clients_made, 0) << "no probe for a server that never started";
  EXPECT_FALSE(std::filesystem::exists(s.data_dir / "zivuzi.log"));
  EXPECT_FALSE(slot.take_and_terminate());
}

TEST_F(LaunchTest, ADataDirectoryThatCannotBeMadeDoesNotStopTheLaunch) {
  std::filesystem::create_directories(root_);
  std::ofstream(root_ / "data") << "a file where a folder should be";
  int spawns = 0;
  auto s = settings();
  s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    ++spawns;
    auto events = std::make_shared<shell::EventQueue>(1, 1);
    events->push(shell::StdoutLine{"dropped\n"});
    events->producer_done();
    auto terminations = std::make_shared<std::atomic<int>>(0);
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), events};
  };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot);
  EXPECT_TRUE(result.started);
  result.log_writer.join();
  result.status_monitor.join();
  EXPECT_EQ(spawns, 1);
  EXPECT_FALSE(std::filesystem::exists(s.data_dir));
}

}  // namespace
}  // namespace zivuzi::server
