/*
 * Checks how the program reacts to events of its main loop and to a second launch. Fakes stand in
 * for the server's process and the browser opener: the tests pass events to the handler with a
 * slot that may hold a child, then read the termination count and the slot's state. Both fakes
 * report failure, which shows that the handlers carry on regardless.
 */
#include "app/run_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zivuzi::app {
namespace {

using ::testing::ElementsAre;

// A child whose termination is recorded.
class FakeChild : public shell::ChildProcess {
 public:
  explicit FakeChild(int* terminations) : terminations_(terminations) {}
  Result<void> terminate() override {
    ++*terminations_;
    return fail("already gone");  // a failed termination is ignored all the same
  }
  std::int64_t pid() const override { return 4242; }

 private:
  int* terminations_;
};

struct SlotWithChild {
  // The child writes here through a pointer, so the counter is declared before the slot and is
  // destroyed after it.
  int terminations = 0;
  server::ChildSlot slot;
  explicit SlotWithChild(bool filled) {
    if (!filled) return;
    std::unique_ptr<shell::ChildProcess> child = std::make_unique<FakeChild>(&terminations);
    slot.store(child);
  }
};

TEST(ExitHandler, RefusesEveryExitRequestAndLeavesTheServerAlone) {
  for (int code : {0, 1, -1, 101, shell::kRestartExitCode}) {
    SCOPED_TRACE(code);
    SlotWithChild world(true);
    shell::RunEvent event = shell::ExitRequestedEvent{code};
    handle_run_event(event, world.slot);
    // The handler answers by changing the event in place, so the flag is read back from the same
    // object.
    EXPECT_TRUE(std::get<shell::ExitRequestedEvent>(event).prevent_exit);
    EXPECT_EQ(world.terminations, 0);
  }
}

TEST(ExitHandler, TheEndOfTheLoopStopsTheServerOnceAndClosesTheSlot) {
  SlotWithChild world(true);
  shell::RunEvent ready = shell::ReadyEvent{};
  handle_run_event(ready, world.slot);
  EXPECT_EQ(world.terminations, 0);
  shell::RunEvent exit = shell::ExitEvent{shell::kRestartExitCode};
  handle_run_event(exit, world.slot);
  EXPECT_EQ(world.terminations, 1);
  // The slot is empty now: a Quit or a second end finds nothing to terminate.
  handle_run_event(exit, world.slot);
  // False because the slot holds no child any more.
  EXPECT_FALSE(world.slot.close_and_stop());
  EXPECT_TRUE(world.slot.closed()) << "and no server starts after it";
  EXPECT_EQ(world.terminations, 1);
}

TEST(ExitHandler, TheEndOfTheLoopWithAnEmptySlotDoesNothing) {
  SlotWithChild world(false);
  shell::RunEvent exit = shell::ExitEvent{0};
  handle_run_event(exit, world.slot);
  EXPECT_EQ(world.terminations, 0);
}

TEST(SecondLaunch, OpensTheLocalPageWhateverWasHandedOverAndIgnoresOpenerErrors) {
  // No arguments, plain ones, and ones naming another address: none may change what is opened.
  for (const shell::SecondLaunch& launch :
       {shell::SecondLaunch{}, shell::SecondLaunch{"/home/ana", {"zivuzi"}},
        shell::SecondLaunch{"", {"zivuzi", "--open", "https://elsewhere.example"}}}) {
    std::vector<std::string> opened;
    handle_second_launch(launch, [&](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return fail("no browser");
    });
    EXPECT_THAT(opened, ElementsAre("http://localhost:9876"));
  }
}

}  // namespace
}  // namespace zivuzi::app
