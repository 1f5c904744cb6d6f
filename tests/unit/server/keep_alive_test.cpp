#include "zivuzi/keep_alive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zivuzi::server {
namespace {

using namespace std::chrono_literals;

// A sleeper on a clock of the test's: each wait moves the clock on.
struct FakeTime {
  SteadyTime now{};
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::milliseconds> alive_at;
  std::chrono::milliseconds stop_after = std::chrono::hours(24);

  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) {
      waits.push_back(d);
      const auto elapsed = now.time_since_epoch();
      if (elapsed + d > stop_after) return false;
      now += d;
      return true;
    };
  }
  Sleeper keeping(std::chrono::milliseconds slice) {
    return keep_alive_sleeper(
        sleeper(), slice,
        [this] {
          alive_at.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()));
        },
        [this] { return now; });
  }
};

TEST(KeepAliveSleeper, ALongWaitIsMadeInSlicesWithAKeepAliveAroundEach) {
  FakeTime time;
  const Sleeper sleep = time.keeping(10s);
  EXPECT_TRUE(sleep(25s, {}));
  EXPECT_EQ(time.waits, (std::vector<std::chrono::milliseconds>{10s, 10s, 5s}));
  // After the 5 s remainder, the last keep-alive is only 5 s old: none again.
  EXPECT_EQ(time.alive_at, (std::vector<std::chrono::milliseconds>{0s, 10s, 20s}));
}

TEST(KeepAliveSleeper, ShortWaitsKeepAliveOncePerSlice) {
  FakeTime time;
  const Sleeper sleep = time.keeping(1s);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(sleep(100ms, {}));
  // At 0 s and at each full second of the five.
  EXPECT_EQ(time.alive_at.size(), 6u);
}

TEST(KeepAliveSleeper, AWaitCutShortEndsAtOnce) {
  FakeTime time;
  time.stop_after = 15s;
  const Sleeper sleep = time.keeping(10s);
  EXPECT_FALSE(sleep(60s, {}));
  EXPECT_EQ(time.waits, (std::vector<std::chrono::milliseconds>{10s, 10s}));
}

}  // namespace
}  // namespace zivuzi::server
