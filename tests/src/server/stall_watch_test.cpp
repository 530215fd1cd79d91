#include "server/stall_watch.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = StallWatch::Clock;

// A client whose kernel takes in the start of a reply at once and whose program then reads
// nothing is stalled a stall time after the last byte it took, not two stall times after.
TEST(StallWatch, TheStallTimeCountsFromTheLastByteTheClientTook) {
  const auto t0 = Clock::time_point{} + 1h;
  StallWatch w(30s, t0);
  EXPECT_FALSE(w.Stalled(t0 + 10ms, 4 << 20, 1 << 20, true)) << "3 MiB taken in: progress";
  for (auto t = t0 + 1s; t < t0 + 30s; t += 1s) {
    ASSERT_FALSE(w.Stalled(t, 4 << 20, 1 << 20, true)) << "not yet a stall time";
  }
  EXPECT_TRUE(w.Stalled(t0 + 30s + 10ms, 4 << 20, 1 << 20, true));
}

TEST(StallWatch, AByteTakenOrNothingOfferedStartsTheTimeAnew) {
  const auto t0 = Clock::time_point{} + 1h;
  StallWatch w(10s, t0);
  EXPECT_FALSE(w.Stalled(t0 + 9s, 100, 100, true));
  EXPECT_FALSE(w.Stalled(t0 + 9500ms, 100, 99, true)) << "one byte acknowledged";
  EXPECT_FALSE(w.Stalled(t0 + 19s, 100, 99, true));
  EXPECT_FALSE(w.Stalled(t0 + 19s, 100, 99, false)) << "waiting for the encoder is no stall";
  EXPECT_FALSE(w.Stalled(t0 + 28s, 100, 99, true));
  EXPECT_TRUE(w.Stalled(t0 + 29s, 100, 99, true));
}

TEST(StallWatch, ItLooksOftenEnoughForADropCloseToTheStallTime) {
  EXPECT_EQ(StallWatch(30s).CheckEvery(), 1s);
  EXPECT_EQ(StallWatch(1s).CheckEvery(), 50ms);
  EXPECT_EQ(StallWatch(1ms).CheckEvery(), 10ms);
}

}  // namespace
}  // namespace server
