#include "zivuzi/child_slot.hpp"

#include <gtest/gtest.h>

#include "tests/support/server_fakes.hpp"

namespace zivuzi::server {
namespace {

TEST(ChildSlot, HoldsOneRecordOnceAndTerminatesItOnFirstTake) {
  auto terminations = std::make_shared<std::atomic<int>>(0);
  auto waits = std::make_shared<std::atomic<int>>(0);
  ChildSlot slot;
  EXPECT_FALSE(slot.take_and_terminate()) << "an empty slot has nothing to end";
  EXPECT_FALSE(slot.emptied()) << "nothing was ever ended by us";

  std::unique_ptr<shell::ChildProcess> first =
      std::make_unique<fakes::FakeChild>(terminations, waits);
  ASSERT_TRUE(slot.store(first));
  EXPECT_EQ(first, nullptr);
  EXPECT_FALSE(slot.emptied()) << "a server that ends now ends by itself";

  std::unique_ptr<shell::ChildProcess> second = std::make_unique<fakes::FakeChild>(terminations);
  EXPECT_FALSE(slot.store(second));
  EXPECT_NE(second, nullptr) << "a refused record is handed back";

  EXPECT_TRUE(slot.take_and_terminate());
  EXPECT_TRUE(slot.emptied()) << "its end is ours";
  EXPECT_EQ(*terminations, 1);
  EXPECT_EQ(*waits, 1) << "the end of the terminated server is waited for";
  // Quit and the exit handler may both come; only the first finds the record.
  EXPECT_FALSE(slot.take_and_terminate());
  EXPECT_EQ(*terminations, 1);
  // Filled at most once per run.
  EXPECT_FALSE(slot.store(second));
}

}  // namespace
}  // namespace zivuzi::server
