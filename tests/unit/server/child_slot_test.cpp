/*
 * Checks the slot that owns the running server's process record, using fake children that count or
 * record calls instead of real processes. A record moves into the slot with store; stopping closes
 * the slot for good, asks the child to stop, waits, and forces it if it is still there. The
 * hand-off also closes the slot but leaves the child alone. Call logs and counters are shared
 * pointers, so a test can still read them once the slot owns the child.
 */
#include "zivuzi/child_slot.hpp"

#include <gtest/gtest.h>

#include "tests/support/server_fakes.hpp"

namespace zivuzi::server {
namespace {

// A child that counts the orderly requests and may honour them.
class PoliteChild final : public shell::ChildProcess {
 public:
  PoliteChild(bool honours, std::shared_ptr<std::vector<std::string>> calls)
      : honours_(honours), calls_(std::move(calls)) {}
  void request_stop() override {
    calls_->push_back("request");
    if (honours_) gone_ = true;
  }
  Result<void> terminate() override {
    calls_->push_back("force");
    gone_ = true;
    return {};
  }
  // Does not sleep: it notes the limit and answers at once, so the tests see which waits were
  // asked for without spending the time.
  bool wait_until_gone(std::chrono::milliseconds limit) override {
    calls_->push_back("wait " + std::to_string(limit.count()));
    return gone_;
  }
  std::int64_t pid() const override { return 1; }

 private:
  bool honours_;
  bool gone_ = false;
  std::shared_ptr<std::vector<std::string>> calls_;
};

TEST(ChildSlot, HoldsOneServerAtATimeAndTakesNoneOnceClosed) {
  auto terminations = std::make_shared<std::atomic<int>>(0);
  ChildSlot slot;
  // Closing counts even without a server: the result is false, yet the slot is closed afterwards.
  EXPECT_FALSE(slot.close_and_stop()) << "an empty slot has nothing to stop";
  EXPECT_TRUE(slot.closed());

  ChildSlot open;
  // Declared as a pointer to the base class because store takes it by reference: it is emptied on
  // success and left alone on refusal.
  std::unique_ptr<shell::ChildProcess> first = std::make_unique<fakes::FakeChild>(terminations);
  ASSERT_TRUE(open.store(first));
  EXPECT_EQ(first, nullptr);
  auto second_terminations = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<shell::ChildProcess> second =
      std::make_unique<fakes::FakeChild>(second_terminations);
  EXPECT_FALSE(open.store(second)) << "one server at a time";
  EXPECT_NE(second, nullptr) << "a refused record is handed back";

  open.force_current();
  EXPECT_EQ(*terminations, 1);
  EXPECT_EQ(*second_terminations, 0);
  open.drop_ended();
  EXPECT_TRUE(open.store(second)) << "after its end the next server takes the place";
  EXPECT_FALSE(open.closed());

  EXPECT_TRUE(open.close_and_stop());
  EXPECT_TRUE(open.closed());
  // Quit and the exit handler may both come; only the first finds the server.
  EXPECT_FALSE(open.close_and_stop());
  // Shares its counter with the first child, so a count still at 1 below shows that neither was
  // forced again.
  std::unique_ptr<shell::ChildProcess> third = std::make_unique<fakes::FakeChild>(terminations);
  EXPECT_FALSE(open.store(third)) << "nothing starts once the program is ending";
  open.force_current();
  open.drop_ended();
  EXPECT_EQ(*terminations, 1);
  EXPECT_EQ(*second_terminations, 1) << "the stop forced the server that ignored its request";
}

TEST(ChildSlot, StopAsksFirstAndForcesOnlyAServerThatStaysAfterTheGrace) {
  // The fake records milliseconds, so both constants must count in milliseconds too for these
  // texts to match.
  const std::string grace = "wait " + std::to_string(kStopGrace.count());
  const std::string gone = "wait " + std::to_string(kGoneWait.count());
  for (const bool honours : {true, false}) {
    SCOPED_TRACE(honours ? "stops when asked" : "ignores the request");
    auto calls = std::make_shared<std::vector<std::string>>();
    ChildSlot slot;
    std::unique_ptr<shell::ChildProcess> child = std::make_unique<PoliteChild>(honours, calls);
    ASSERT_TRUE(slot.store(child));
    EXPECT_TRUE(slot.close_and_stop());
    if (honours) {
      EXPECT_EQ(*calls, (std::vector<std::string>{"request", grace}));
    } else {
      // A forced end is followed by a second wait with its own limit, for the process to be really
      // gone.
      EXPECT_EQ(*calls, (std::vector<std::string>{"request", grace, "force", gone}));
    }
  }
}

TEST(ChildSlot, TheHandOffClosesTheSlotAndLetsTheServerRun) {
  auto terminations = std::make_shared<std::atomic<int>>(0);
  ChildSlot slot;
  std::unique_ptr<shell::ChildProcess> child = std::make_unique<fakes::FakeChild>(terminations);
  ASSERT_TRUE(slot.store(child));
  slot.let_server_outlive_program();
  EXPECT_TRUE(slot.closed()) << "the installer ends the server; nothing starts a new one";
  // The slot must no longer reach the server here, so the count stays at 0.
  slot.force_current();
  EXPECT_EQ(*terminations, 0);
}

}  // namespace
}  // namespace zivuzi::server
