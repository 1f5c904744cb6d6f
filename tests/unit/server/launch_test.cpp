/*
 * Drives launch_server with the platform replaced by lambdas in LaunchSettings, so no real process
 * is started. A test builds settings(), adds a spawn that returns a FakeChild and an EventQueue,
 * launches into a ChildSlot, and then checks what reached the slot, the log, the error output and
 * the server record. The log writer of a started launch runs until its queue is ended, so
 * producer_done has to come before the join, and the join before the log or the end callback's
 * results are read. The last test checks the rule for removing a record file on its own.
 */
#include "zivuzi/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/paths.hpp"
#include "tests/support/server_fakes.hpp"
#include "zivuzi/server_record.hpp"

namespace zivuzi::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class LaunchTest : public ::testing::Test {
 protected:
  // The test's name in the path keeps tests that run at the same time apart, and remove_all clears
  // what an interrupted run left. The folder is not created here: launch_server has to make the
  // data directory with its parents.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zivuzi-launch-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The clock stands 7 seconds after the epoch, so expected log lines start with 00:00:07 on
  // 1970-01-01. write_error holds `this`, so the settings must not outlive the fixture. The spawn
  // is left for each test to set.
  LaunchSettings settings() {
    LaunchSettings s;
    s.data_dir = root_ / "data" / "com.kestrova.zivuzi";
    s.executable = root_ / "app" / "zivuzi";
    s.clock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{7}}; };
    s.write_error = [this](std::string_view line) { errors_.emplace_back(line); };
    return s;
  }

  // A missing file gives the same empty string as an empty one, so tests that mean "no file" ask
  // std::filesystem::exists instead.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path root_;
  std::vector<std::string> errors_;
};

TEST_F(LaunchTest, StartsTheServerBesideUsThenItsLogWriter) {
  // Shared, because the FakeChild moves out of the test's hands and the count must still be
  // readable after the child is gone.
  auto terminations = std::make_shared<std::atomic<int>>(0);
  std::vector<shell::SpawnCommand> commands;
  auto s = settings();
  s.spawn = [&](const shell::SpawnCommand& command) -> Result<shell::SpawnedChild> {
    commands.push_back(command);
    // Both events and the end are queued before launch_server gets the queue, so no reader exists
    // yet.
    auto events = std::make_shared<shell::EventQueue>(2, 1);
    events->push(shell::StdoutLine{"  hello\n"});
    events->push(shell::Terminated{3, std::nullopt});
    events->producer_done();
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), events};
  };
  // The end is told once its line is in the log, so whoever is told can point there.
  std::vector<std::string> log_at_end;
  std::vector<std::optional<std::int32_t>> end_codes;
  // Reads the log at the moment of the call, which shows whether the final line was written before
  // the callback. end.end is dereferenced without a check because the queue above carries a
  // Terminated.
  const EndSink on_end = [&](const ServerEnd& end) {
    log_at_end.push_back(read(s.data_dir / "zivuzi.log"));
    end_codes.push_back(end.end->code);
  };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot, on_end);
  ASSERT_TRUE(result.started);
  result.log_writer.join();

  ASSERT_EQ(commands.size(), 1u);
  // This compares with the helper's answer; the two checks after it do not rely on the helper.
  // stem() leaves out an extension, so a platform's executable suffix passes.
  EXPECT_EQ(commands[0].program, shell::locate_sidecar(root_ / "app", "hublet"));
  EXPECT_EQ(commands[0].program.parent_path(), root_ / "app");
  EXPECT_EQ(commands[0].program.stem(), "hublet");
  const std::string config = shell::path_to_text(s.data_dir / "config.json");
  EXPECT_THAT(commands[0].env,
              ElementsAre(Pair("MODE", "web"), Pair("PORT", "9876"), Pair("CONFIG_PATH", config),
                          Pair("ZIVUZI_SHELL", "true")));
  EXPECT_TRUE(std::filesystem::is_directory(s.data_dir)) << "made with its parents";
  // A new log begins with the date.
  const std::string log =
      "00:00:07 [zivuzi-shell] 1970-01-01 (UTC)\n"
      "00:00:07 hello\n00:00:07 [terminated] code=Some(3) signal=None\n";
  EXPECT_EQ(read(s.data_dir / "zivuzi.log"), log);
  EXPECT_THAT(log_at_end, ElementsAre(log));
  EXPECT_THAT(end_codes, ElementsAre(3));
  EXPECT_TRUE(errors_.empty());
  // The log writer has finished, yet the slot still holds the child, since nothing here called
  // drop_ended. That is why close_and_stop returns true.
  EXPECT_TRUE(slot.close_and_stop()) << "the record went into the slot";
  EXPECT_EQ(*terminations, 1) << "a fake that ignores the request is forced";
}

TEST_F(LaunchTest, WithoutADataDirectoryThePathsAreBareNames) {
  std::vector<shell::SpawnCommand> commands;
  auto s = settings();
  s.data_dir.clear();
  // The spawn fails on purpose: the command is captured before that, and a failed start leaves no
  // log writer to join, so the result can be dropped.
  s.spawn = [&](const shell::SpawnCommand& command) -> Result<shell::SpawnedChild> {
    commands.push_back(command);
    return fail("No such file or directory");
  };
  ChildSlot slot;
  launch_server(s, slot, nullptr);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0].env, ::testing::Contains(Pair("CONFIG_PATH", "config.json")));
}

TEST_F(LaunchTest, AFailedStartWritesOneLineGivesTheReasonAndStartsNothing) {
  auto s = settings();
  s.spawn = [](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    return fail("No such file or directory");
  };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot, nullptr);
  EXPECT_FALSE(result.started);
  const std::string server = shell::path_to_text(shell::locate_sidecar(root_ / "app", "hublet"));
  EXPECT_EQ(result.error, server + ": No such file or directory") << "the file is named";
  EXPECT_FALSE(result.log_writer.joinable());
  // The caller gets the bare reason, while the error output gets it with a prefix and a line feed.
  EXPECT_THAT(errors_, ElementsAre("[zivuzi-shell] Failed to spawn sidecar: " + server +
                                   ": No such file or directory\n"));
  EXPECT_FALSE(std::filesystem::exists(s.data_dir / "zivuzi.log"));
  EXPECT_FALSE(slot.close_and_stop());
}

TEST_F(LaunchTest, AClosedSlotTakesNoServerAndTheNewOneIsEndedAtOnce) {
  auto terminations = std::make_shared<std::atomic<int>>(0);
  auto s = settings();
  // Kept outside the lambda so that the test can end the queue after the launch.
  std::shared_ptr<shell::EventQueue> events;
  s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    events = std::make_shared<shell::EventQueue>(1, 1);
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), events};
  };
  ChildSlot slot;
  // Closing the empty slot first makes it refuse the child that the launch brings.
  slot.close_and_stop();
  LaunchResult result = launch_server(s, slot, nullptr);
  EXPECT_EQ(*terminations, 1);
  // The log writer still waits on the open queue; a join before producer_done would not return.
  events->producer_done();
  result.log_writer.join();
}

TEST_F(LaunchTest, ADataDirectoryThatCannotBeMadeDoesNotStopTheLaunch) {
  // SetUp leaves root_ missing, and an ofstream does not create folders.
  std::filesystem::create_directories(root_);
  // A regular file named "data" makes it impossible to create data/com.kestrova.zivuzi below it.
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
  std::vector<std::string> reasons;
  s.data_dir_failed = [&](const std::string& reason) { reasons.push_back(reason); };
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot, nullptr);
  EXPECT_TRUE(result.started);
  // There is no folder for a log file, but the writer still has to take the event and finish, or
  // this join would hang.
  result.log_writer.join();
  EXPECT_EQ(spawns, 1);
  EXPECT_FALSE(std::filesystem::exists(s.data_dir));
  ASSERT_EQ(reasons.size(), 1u) << "the reason is told";
  EXPECT_FALSE(reasons[0].empty());
}

TEST_F(LaunchTest, AnOldServersLateEndNeverRemovesTheRecordOfANewerOne) {
  // Each server is identified as the program started, with a start time of its own. The first
  // one's end is late: the supervisor has given up waiting for it and started the next.
  auto s = settings();
  const auto program = shell::locate_sidecar(root_ / "app", "hublet");
  const auto record = s.data_dir / std::string(kServerRecordFileName);
  auto terminations = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<shell::EventQueue>> queues;
  s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    queues.push_back(std::make_shared<shell::EventQueue>(1, 1));
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), queues.back()};
  };
  // The spawn has already added its queue, so the first server gets start time 1001 and the second
  // 1002. The start time is what tells them apart here.
  s.identify = [&](std::int64_t pid) -> Result<shell::ProcessIdentity> {
    return shell::ProcessIdentity{pid, 1000 + queues.size(), program, ""};
  };
  // The first server does not run any more when the second start looks for it.
  s.end_if_same = [](const shell::ProcessIdentity&, std::chrono::milliseconds) {
    return Result<shell::EndIfSameOutcome>(shell::EndIfSameOutcome::kNotRunning);
  };
  // A missing record gives 0, which matches neither 1001 nor 1002.
  const auto recorded_start = [&] {
    const auto found = read_server_record(record);
    return found ? found->start_time : 0;
  };
  // `server` is the place in launch order, 0 for the first.
  const auto end = [&](std::size_t server) {
    queues[server]->push(shell::Terminated{3, std::nullopt});
    queues[server]->producer_done();
  };

  ChildSlot slot;
  LaunchResult first = launch_server(s, slot, nullptr);
  ASSERT_TRUE(first.started);
  EXPECT_EQ(recorded_start(), 1001u);
  // The first queue has not been ended, so its log writer still waits while the second server
  // starts. The test needs this overlap.
  slot.drop_ended();
  LaunchResult second = launch_server(s, slot, nullptr);
  ASSERT_TRUE(second.started);
  EXPECT_EQ(recorded_start(), 1002u);

  // The old server ends first. Removing the file without comparing identities would make
  // recorded_start give 0 below.
  end(0);
  first.log_writer.join();
  EXPECT_EQ(recorded_start(), 1002u) << "the newer server's record stays";
  end(1);
  second.log_writer.join();
  EXPECT_FALSE(std::filesystem::exists(record)) << "its own server's end removes it";
  slot.close_and_stop();
}

TEST_F(LaunchTest, AFailureAfterTheSpawnEndsTheServerAndLeavesNothingBehind) {
  // Memory runs out right after the spawn: the server must not run on unwatched, with nobody
  // taking its output.
  auto terminations = std::make_shared<std::atomic<int>>(0);
  auto s = settings();
  s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    auto events = std::make_shared<shell::EventQueue>(1, 1);
    events->producer_done();  // its end, as the kill brings it
    return shell::SpawnedChild{std::make_unique<fakes::FakeChild>(terminations), events};
  };
  // Throws when the child exists but launch_server has not returned, so the caller gets no result
  // and no thread to join. The cleanup has to happen inside the launch.
  s.identify = [](std::int64_t) -> Result<shell::ProcessIdentity> { throw std::bad_alloc(); };
  ChildSlot slot;
  EXPECT_THROW(launch_server(s, slot, nullptr), std::bad_alloc);
  EXPECT_EQ(*terminations, 1);
  EXPECT_FALSE(slot.close_and_stop()) << "no record left in the slot";
}

TEST(ServerRecord, IsRemovedOnlyWhileItNamesTheServerThatEnded) {
  const auto file = std::filesystem::temp_directory_path() / "zivuzi-record-owner" / "record";
  std::filesystem::create_directories(file.parent_path());
  const shell::ProcessIdentity server{41, 500, "/opt/zivuzi/hublet", ""};
  struct Case {
    const char* what;
    shell::ProcessIdentity ended;
    bool removed;
  };
  // The two cases that keep the file each change one field of {41, 500}: the process ID to 42, or
  // the start time to 501. Both must match for a removal.
  for (const Case& c : {
           Case{"the same server", server, true},
           Case{"another process ID", {42, 500, "/opt/zivuzi/hublet", ""}, false},
           Case{"the ID's next process", {41, 501, "/opt/zivuzi/hublet", ""}, false},
       }) {
    // Written anew each round, since a matching case removes it.
    ASSERT_TRUE(write_server_record(file, server).has_value());
    EXPECT_EQ(remove_server_record_of(file, c.ended), c.removed) << c.what;
    EXPECT_EQ(std::filesystem::exists(file), !c.removed) << c.what;
  }
  // The last case leaves the file in place, so it has to go before the check without a record.
  std::filesystem::remove(file);
  EXPECT_FALSE(remove_server_record_of(file, server)) << "no record, nothing removed";
  std::filesystem::remove_all(file.parent_path());
}

}  // namespace
}  // namespace zivuzi::server
