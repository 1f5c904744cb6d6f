/*
 * Covers what happens to a server that an earlier run may have left behind. The text form of the
 * server record comes first, then end_leftover_server against a scripted platform, then
 * launch_server, which runs that check before its spawn and records the server it starts. The
 * record decides the path: our own program's goes to end_if_same, while one of another folder or
 * another boot is first looked up with identify. Success drops the record and lets the launch go
 * on; an error keeps the record and blocks the launch.
 */
#include "zivuzi/leftover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/paths.hpp"
#include "tests/support/server_fakes.hpp"
#include "zivuzi/launch.hpp"
#include "zivuzi/server_record.hpp"

namespace zivuzi::server {
namespace {

using shell::EndIfSameOutcome;
using shell::ProcessIdentity;

TEST(ServerRecord, ReadsBackWhatItWritesAndNothingElse) {
  // The start time is the largest unsigned 64-bit value, 2^64 - 1, and the path holds a space, a
  // non-ASCII letter and a line feed. So the reader may neither narrow the number nor end the path
  // at the first line feed.
  const ProcessIdentity server{31337, 18446744073709551615u,
                               std::filesystem::path(u8"/opt/Zivuzi spät/hub\nlet")};
  const std::string text = format_server_record(server);
  EXPECT_EQ(parse_server_record(text), server);
  // With the boot it ran in; a record of an earlier version names none.
  ProcessIdentity booted = server;
  booted.boot = "3f1c7a0e-6b1d-4c55-9a0a-1d2c3b4a5f60";
  EXPECT_EQ(parse_server_record(format_server_record(booted)), booted);
  // Fixed text pins the format itself. A round trip alone would still pass if writer and reader
  // changed together, and records already on disk would then no longer be read.
  EXPECT_EQ(parse_server_record("pid=7\nstart_time=8\nboot=b\nexecutable=/a/hublet\n"),
            (ProcessIdentity{7, 8, "/a/hublet", "b"}));

  // A bad text is refused as a whole: the result is nullopt, not an identity with some fields
  // filled in. The final line feed is required, which is how a record that was cut short is
  // noticed.
  for (const std::string_view bad : {
           "",
           "pid=1\nstart_time=2\n",                         // no executable
           "pid=1\nstart_time=2\nexecutable=/a/hublet",     // cut short
           "pid=1\nstart_time=2\nexecutable=\n",            // empty path
           "pid=0\nstart_time=2\nexecutable=/a/hublet\n",   // no process has ID 0
           "pid=-5\nstart_time=2\nexecutable=/a/hublet\n",  // nor a negative one
           "pid=1x\nstart_time=2\nexecutable=/a/hublet\n",
           "pid=1\nstart_time=\nexecutable=/a/hublet\n",
           "pid=1\nstart_time=-2\nexecutable=/a/hublet\n",
           "start_time=2\npid=1\nexecutable=/a/hublet\n",         // out of order
           "pid=1\nstart_time=2\nboot=\nexecutable=/a/hublet\n",  // an empty boot
       }) {
    EXPECT_EQ(parse_server_record(bad), std::nullopt) << bad;
  }
}

// The check against a scripted platform: what the recorded process turns out to be.
class LeftoverTest : public ::testing::Test {
 protected:
  // Creates the folder, unlike the launch tests, because these tests write the record before
  // anything else runs. No file is made at server_; only its path is compared.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zivuzi-leftover-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    server_ = shell::locate_sidecar(root_ / "app", "hublet");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Builds the check around the fixture's members. The lambdas read outcome_ and running_ when
  // they are called, so a test sets the answers before it runs the check, and asked_ and
  // identified_ then show which question was put, and about what.
  LeftoverCheck check() {
    LeftoverCheck c;
    c.record_file = root_ / std::filesystem::path(kServerRecordFileName);
    c.server_program = server_;
    c.log_file = root_ / "zivuzi.log";
    c.end_if_same = [this](const ProcessIdentity& expected, std::chrono::milliseconds limit) {
      asked_.push_back(expected);
      EXPECT_EQ(limit, kLeftoverGoneWait);
      return outcome_;
    };
    c.identify = [this](std::int64_t pid) -> Result<ProcessIdentity> {
      identified_.push_back(pid);
      return running_;
    };
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, so log lines start with 01:02:03.
    c.clock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{3723}}; };
    // Only this exact text counts as the current boot.
    c.is_this_boot = [](std::string_view boot) { return boot == "this boot"; };
    return c;
  }

  // Also gives "" when no log was written, which is what the silent cases compare with.
  std::string log() const {
    std::ifstream in(root_ / "zivuzi.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  bool record_kept() const {
    return std::filesystem::exists(root_ / std::filesystem::path(kServerRecordFileName));
  }

  std::filesystem::path root_;
  std::filesystem::path server_;
  // By default the recorded process is gone, whichever of the two questions is put, so a test sets
  // only the answer it is about.
  Result<EndIfSameOutcome> outcome_ = EndIfSameOutcome::kNotRunning;
  Result<ProcessIdentity> running_ = fail("No such process");
  std::vector<ProcessIdentity> asked_;
  std::vector<std::int64_t> identified_;
};

TEST_F(LeftoverTest, WithoutARecordNothingIsLookedAt) {
  // A missing record is a success, not an error: a first start has none and must not be held up.
  ASSERT_TRUE(end_leftover_server(check()));
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(identified_.empty());
  EXPECT_EQ(log(), "");
}

TEST_F(LeftoverTest, ARecordOfOurServerIsEndedOnlyWhenItIsStillThatProcess) {
  // The record names no boot, so it goes straight to end_if_same without a look through identify.
  const ProcessIdentity recorded{4711, 99, server_};
  // In a new log, after the date.
  const std::string ended_line = "01:02:03 [zivuzi-shell] 1970-01-01 (UTC)\n01:02:03 " +
                                 std::string(kLeftoverEndedText) + "4711, " +
                                 shell::path_to_text(server_) + "\n";
  // `launch` says whether the check succeeds and the launch may go on; `record_kept` whether the
  // file is still there afterwards.
  struct Case {
    const char* what;
    Result<EndIfSameOutcome> outcome;
    bool launch;
    std::string log;
    bool record_kept;
  };
  const Case cases[] = {
      {"gone", EndIfSameOutcome::kNotRunning, true, "", false},
      {"its ID now belongs to another process", EndIfSameOutcome::kStranger, true, "", false},
      // A service's or another user's process: ours runs as us, so it is not ours.
      {"its ID belongs to a process we may not examine", EndIfSameOutcome::kInaccessible, true, "",
       false},
      {"still running, ended", EndIfSameOutcome::kEnded, true, ended_line, false},
      {"still running, cannot be ended", fail("Operation not permitted"), false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ended_line includes the date line, which belongs to a new log, so no log of an earlier round
    // may remain.
    std::filesystem::remove(root_ / "zivuzi.log");
    asked_.clear();
    ASSERT_TRUE(
        write_server_record(root_ / std::filesystem::path(kServerRecordFileName), recorded));
    outcome_ = c.outcome;
    const auto result = end_leftover_server(check());
    EXPECT_EQ(result.has_value(), c.launch);
    if (!result) {
      EXPECT_EQ(result.error().message,
                "process 4711, " + shell::path_to_text(server_) + ": Operation not permitted");
    }
    // The whole identity is handed over, start time included, so that a process ID in use by
    // another process can be told apart.
    EXPECT_EQ(asked_, std::vector<ProcessIdentity>{recorded});
    EXPECT_EQ(log(), c.log);
    // The record stays only when the process could not be ended, so the next start finds it and
    // tries again.
    EXPECT_EQ(record_kept(), c.record_kept);
  }
}

// A record that looks like another boot's is dropped only once its process is seen not to run as
// recorded: the boot may be told by a clock that was corrected since.
TEST_F(LeftoverTest, ARecordOfAnotherBootIsDroppedOnlyWhenItsProcessDoesNotRunAsRecorded) {
  const auto record = root_ / std::filesystem::path(kServerRecordFileName);
  // This boot is not the fixture's "this boot", so the check asks identify before anything else.
  const ProcessIdentity recorded{4711, 99, server_, "an earlier boot"};
  // Each variant changes one field of the recorded identity: start time 100 instead of 99, or a
  // program in another folder.
  ProcessIdentity later = recorded;
  later.start_time = 100;
  ProcessIdentity other_program = recorded;
  other_program.executable = root_ / "other" / "hublet";
  struct Case {
    const char* what;
    Result<ProcessIdentity> running;
    bool ended;
  };
  const Case cases[] = {
      {"gone", fail("No such process"), false},
      {"its ID started later", later, false},
      {"its ID runs another program", other_program, false},
      {"it still runs as recorded", recorded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked_.clear();
    identified_.clear();
    ASSERT_TRUE(write_server_record(record, recorded));
    running_ = c.running;
    outcome_ = EndIfSameOutcome::kEnded;
    EXPECT_TRUE(end_leftover_server(check()));
    EXPECT_EQ(identified_, std::vector<std::int64_t>{4711});
    // Only a process that runs exactly as recorded is handed to end_if_same. For the others
    // identify's answer is enough, and the process that now has the ID is left alone.
    EXPECT_EQ(asked_.size(), c.ended ? 1u : 0u);
    EXPECT_FALSE(record_kept());
  }

  // A record of this boot, or of none (an earlier version's), goes the usual way.
  for (const char* boot : {"this boot", ""}) {
    SCOPED_TRACE(boot);
    asked_.clear();
    identified_.clear();
    ASSERT_TRUE(write_server_record(record, {4711, 99, server_, boot}));
    // With the ending refused, the failed check shows that end_if_same decided. Had the record
    // been dropped as another boot's, the check would have succeeded.
    outcome_ = fail("Operation not permitted");
    EXPECT_FALSE(end_leftover_server(check()));
    EXPECT_TRUE(identified_.empty());
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(record_kept());
  }
}

TEST_F(LeftoverTest, AServerOfAnotherFolderIsNeverEndedButBlocksWhileItRuns) {
  // The same file name as server_, but in another folder: the full path decides whose server it
  // is.
  const std::filesystem::path elsewhere = root_ / "other" / "hublet";
  const ProcessIdentity recorded{4711, 99, elsewhere};
  struct Case {
    const char* what;
    Result<ProcessIdentity> running;
    bool launch;
  };
  // A start time of 100 instead of 99, or another executable, means that process 4711 is no longer
  // the recorded server, so the launch may go on. Only the full match blocks it.
  const Case cases[] = {
      {"gone", fail("No such process"), true},
      {"another process by now", ProcessIdentity{4711, 100, elsewhere}, true},
      {"another program by now", ProcessIdentity{4711, 99, root_ / "sh"}, true},
      {"still that server", recorded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        write_server_record(root_ / std::filesystem::path(kServerRecordFileName), recorded));
    running_ = c.running;
    const auto result = end_leftover_server(check());
    EXPECT_EQ(result.has_value(), c.launch);
    // A blocked launch keeps the record so that the next start looks again; otherwise it is out of
    // date and goes.
    EXPECT_EQ(record_kept(), !c.launch);
  }
  // asked_ is not cleared in the loop, so this covers all its rounds together.
  EXPECT_TRUE(asked_.empty()) << "only our own folder's server may be ended";
  EXPECT_EQ(log(), "");
}

TEST_F(LeftoverTest, AnUnreadableRecordIsDroppedWithoutLookingAtAnyProcess) {
  // The first line is a valid process ID, but the record does not parse as a whole, so 12 is not
  // taken for a server to end.
  std::ofstream(root_ / std::filesystem::path(kServerRecordFileName)) << "pid=12\ngarbage";
  ASSERT_TRUE(end_leftover_server(check()));
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(record_kept());
}

// The launch around the check: a leftover that cannot be ended stops it before the spawn; a
// started server is recorded for the next run.
TEST(LaunchWithLeftover, ALeftoverThatCannotBeEndedMeansNoLaunchAndGivesTheReason) {
  // There is no fixture here, so the test clears its folder itself, before and after.
  const auto root = std::filesystem::temp_directory_path() / "zivuzi-launch-leftover";
  std::filesystem::remove_all(root);
  std::vector<std::string> errors;
  int spawns = 0;
  LaunchSettings s;
  s.data_dir = root / "data";
  s.executable = root / "app" / "zivuzi";
  s.write_error = [&](std::string_view line) { errors.emplace_back(line); };
  s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
    ++spawns;
    return fail("not expected");
  };
  // This has to be the path that launch_server works out from s.executable. With any other, the
  // record would count as another folder's and end_if_same would not be asked.
  const auto server = shell::locate_sidecar(root / "app", "hublet");
  s.end_if_same = [](const ProcessIdentity&, std::chrono::milliseconds) {
    return Result<EndIfSameOutcome>(fail("Access is denied."));
  };
  std::filesystem::create_directories(s.data_dir);
  ASSERT_TRUE(write_server_record(s.data_dir / std::filesystem::path(kServerRecordFileName),
                                  {77, 5, server}));
  ChildSlot slot;
  LaunchResult result = launch_server(s, slot, nullptr);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(spawns, 0);
  // The error output gets kLeftoverBlocksText and a line feed; result.error, below, starts with
  // kLeftoverBlocksReason and has none.
  EXPECT_EQ(errors,
            std::vector<std::string>{std::string(kLeftoverBlocksText) + "process 77, " +
                                     shell::path_to_text(server) + ": Access is denied.\n"});
  // What the user's notification gives as the reason.
  EXPECT_EQ(result.error, std::string(kLeftoverBlocksReason) + "process 77, " +
                              shell::path_to_text(server) + ": Access is denied.");
  EXPECT_FALSE(slot.close_and_stop()) << "nothing was launched";
  std::filesystem::remove_all(root);
}

TEST(LaunchWithLeftover, TheStartedServerIsRecordedWhenItRunsOurProgramUntilItEnds) {
  const auto root = std::filesystem::temp_directory_path() / "zivuzi-launch-records";
  std::filesystem::remove_all(root);
  const auto server = shell::locate_sidecar(root / "app", "hublet");
  struct Case {
    const char* what;
    Result<ProcessIdentity> identity;
    std::optional<ProcessIdentity> recorded;
  };
  // The second identity has the right process ID but runs another program. It is not recorded, as
  // the record would name a process that is not our server.
  const Case cases[] = {
      {"our server", ProcessIdentity{4242, 8, server}, ProcessIdentity{4242, 8, server}},
      {"something it ran instead", ProcessIdentity{4242, 8, root / "sleep"}, std::nullopt},
      {"already gone", fail("No such process"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchSettings s;
    s.data_dir = root / "data";
    s.executable = root / "app" / "zivuzi";
    // A new queue for each round, because the round ends it.
    auto events = std::make_shared<shell::EventQueue>(1, 1);
    s.spawn = [&](const shell::SpawnCommand&) -> Result<shell::SpawnedChild> {
      return shell::SpawnedChild{
          std::make_unique<fakes::FakeChild>(std::make_shared<std::atomic<int>>(0)), events};
    };
    s.identify = [&](std::int64_t pid) -> Result<ProcessIdentity> {
      // The fake child's process ID: the launch asks about the child it has just spawned.
      EXPECT_EQ(pid, 4242);
      return c.identity;
    };
    ChildSlot slot;
    LaunchResult result = launch_server(s, slot, nullptr);
    // A server that cannot be identified still counts as started; it only goes without a record.
    ASSERT_TRUE(result.started);
    const auto record = s.data_dir / std::filesystem::path(kServerRecordFileName);
    // Read as soon as the launch returns and before the server's end, so the record must already
    // be on disk by then.
    EXPECT_EQ(read_server_record(record), c.recorded);
    // Once it has ended, the record goes: its process ID may soon be someone else's.
    events->push(shell::Terminated{0, std::nullopt});
    events->producer_done();
    // The record's removal is complete once the log writer has finished, so the join has to come
    // before the check.
    result.log_writer.join();
    EXPECT_FALSE(std::filesystem::exists(record));
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace zivuzi::server
