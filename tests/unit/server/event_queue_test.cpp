/*
 * Checks the queue that carries a child's events from several producers to one reader. Each
 * producer reports its end once; pop hands out what is left and then gives an empty result, again
 * on each later call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/child_process.hpp"

namespace zivuzi::shell {
namespace {

std::string text_of(const std::optional<ServerEvent>& event) {
  if (!event) return "(closed)";
  if (auto* line = std::get_if<StdoutLine>(&*event)) return line->bytes;
  if (auto* line = std::get_if<StderrLine>(&*event)) return "err:" + line->bytes;
  return "other";
}

TEST(EventQueue, ClosesOnlyAfterTheLastProducerAndItsItems) {
  // The second argument is the number of producers, so it takes two producer_done calls to close
  // the queue.
  EventQueue queue(1, 2);
  queue.push(StdoutLine{"a"});
  queue.producer_done();
  EXPECT_EQ(text_of(queue.pop()), "a");
  queue.push(StderrLine{"b"});  // the second producer is still there
  queue.producer_done();
  EXPECT_EQ(text_of(queue.pop()), "err:b");  // an item pushed before the close is kept
  EXPECT_EQ(text_of(queue.pop()), "(closed)");
  EXPECT_EQ(text_of(queue.pop()), "(closed)");
}

TEST(EventQueue, CarriesEveryItemOfSeveralProducersInEachProducersOrder) {
  constexpr int kItems = 5000;
  EventQueue queue(1, 2);
  auto produce = [&](std::string tag) {
    for (int i = 0; i < kItems; ++i) queue.push(StdoutLine{tag + std::to_string(i)});
    queue.producer_done();
  };
  std::thread first(produce, "a");
  std::thread second(produce, "b");
  int next_a = 0;
  int next_b = 0;
  while (auto event = queue.pop()) {
    const std::string text = text_of(event);
    // Each producer has its own counter: the two streams may mix freely, but a0, a1, a2 must come
    // in that order.
    int& next = text[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(text.substr(1), std::to_string(next));
    ++next;
  }
  first.join();
  second.join();
  EXPECT_EQ(next_a, kItems);
  EXPECT_EQ(next_b, kItems);
}

}  // namespace
}  // namespace zivuzi::shell
