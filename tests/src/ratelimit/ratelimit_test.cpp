/*
 * Tests a token bucket that starts full, gives out a token per Take and gains one per interval up
 * to its size. Tests of the counting use an interval of an hour, so that no refill falls due while
 * they run. Tests of the refill use short intervals and check bounds instead of exact numbers,
 * because the scheduler may delay a thread at any point.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rig/process.h"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The error text is compared in full. For accepted arguments the test also reads size, interval
// and the initial fill back from the limiter.
struct ArgCase {
  const char* name;
  int64_t size;
  std::chrono::nanoseconds interval;
  const char* error;  // null: accepted
};

class NewRateLimiterArgs : public ::testing::TestWithParam<ArgCase> {};

// When both arguments are bad the message about the size must win: size 0 with interval 0s gives
// "limit must be greater than zero", not "invalid limit".
TEST_P(NewRateLimiterArgs, ChecksSizeBeforeInterval) {
  const ArgCase& c = GetParam();
  auto r = NewRateLimiter(c.interval, c.size);
  if (c.error == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)->Size(), c.size);
    EXPECT_EQ((*r)->Interval(), c.interval);
    EXPECT_EQ((*r)->Available(), c.size) << "the bucket starts full";
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewRateLimiterArgs,
    ::testing::Values(ArgCase{"ok", 100, 1s, nullptr}, ArgCase{"one", 1, 1ns, nullptr},
                      ArgCase{"size_zero", 0, 1s, "limit must be greater than zero"},
                      ArgCase{"size_negative", -5, 1s, "limit must be greater than zero"},
                      ArgCase{"both_bad", 0, 0s, "limit must be greater than zero"},
                      ArgCase{"both_negative", -1, -1s, "limit must be greater than zero"},
                      ArgCase{"interval_zero", 10, 0s, "invalid limit"},
                      ArgCase{"interval_negative", 10, -1ms, "invalid limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiter, BurstOfSizeThenRefused) {
  // With a tick an hour away, the three tokens of the bucket are all there is to take.
  auto r = NewRateLimiter(1h, 3);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  EXPECT_TRUE(l.Take());
  EXPECT_TRUE(l.Take());
  EXPECT_TRUE(l.Take());
  EXPECT_FALSE(l.Take());
  EXPECT_FALSE(l.Take());
  EXPECT_EQ(l.Available(), 0) << "a refused take must not drive the bucket negative";
  // Put returns a token by hand. Had the two refused takes counted, the bucket would stand at -2
  // and this would bring it to -1 instead of 1.
  l.Put();
  EXPECT_EQ(l.Available(), 1);
  EXPECT_TRUE(l.Take());
  EXPECT_FALSE(l.Take());
}

TEST(RateLimiter, PutNeverOverfillsTheBucket) {
  auto r = NewRateLimiter(1h, 2);
  ASSERT_TRUE(r.ok());
  // Surplus tokens are dropped, not saved up: five puts leave a full bucket at 2, and after one
  // take 1 + 5 is again cut to 2.
  for (int i = 0; i < 5; ++i) (*r)->Put();
  EXPECT_EQ((*r)->Available(), 2);
  ASSERT_TRUE((*r)->Take());
  for (int i = 0; i < 5; ++i) (*r)->Put();
  EXPECT_EQ((*r)->Available(), 2);
}

TEST(RateLimiter, HugeBucketStartsFullAndCounts) {
  auto r = NewRateLimiter(1s, 10'000'000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Available(), 10'000'000);
  EXPECT_TRUE((*r)->Take());
  EXPECT_EQ((*r)->Available(), 9'999'999);
}

// Refill can never be faster than one token per tick: three tokens after an empty bucket need
// at least two whole intervals, whatever the scheduler does.
TEST(RateLimiter, RefillsOneTokenPerTick) {
  constexpr auto interval = 100ms;
  auto r = NewRateLimiter(interval, 1000);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  // Empties the bucket first. The loop ends because takes are far quicker than the 100ms tick.
  while (l.Take()) {
  }
  const auto t0 = clock_type::now();
  ASSERT_TRUE(rig::Process::WaitFor([&] { return l.Available() >= 3; }, 10s));
  const auto waited = clock_type::now() - t0;
  // The first tick may fall due right after t0, so three tokens prove two whole intervals and not
  // three: 200ms, less 5ms of tolerance.
  EXPECT_GE(waited, 2 * interval - 5ms);
  // Dividing durations gives whole intervals, and the extra one covers a tick already under way at
  // t0. After 250ms that is 2 + 1 = 3 tokens at most.
  const auto bound = (clock_type::now() - t0) / interval + 1;
  EXPECT_LE(l.Available(), bound);
}

TEST(RateLimiter, QuietPeriodLeavesAtMostSize) {
  auto r = NewRateLimiter(5ms, 3);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  ASSERT_TRUE(l.Take());
  ASSERT_TRUE(l.Take());
  ASSERT_TRUE(rig::Process::WaitFor([&] { return l.Available() == 3; }, 10s));
  // Many more ticks fall due while nobody takes.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l.Available(), 3);
  // Counts what can be taken in one go after the quiet period; the limit of 100 ends the loop even
  // if tokens kept coming.
  int taken = 0;
  while (l.Take() && taken < 100) ++taken;
  EXPECT_LE(taken, 4) << "at most the bucket plus a tick that fell due meanwhile";
  EXPECT_GE(taken, 3);
}

TEST(RateLimiter, ConcurrentTakersShareExactlyTheBucket) {
  constexpr int64_t size = 20000;
  auto r = NewRateLimiter(1h, size);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  std::atomic<int64_t> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A thread gives up after 1000 refusals, by which time the bucket is empty for good. The sum
      // over the threads must then be exactly the size: more would mean a token given out twice,
      // less a token lost.
      int refused = 0;
      while (refused < 1000) {
        if (l.Take()) {
          ok.fetch_add(1);
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), size);
  EXPECT_EQ(l.Available(), 0);
}

TEST(RateLimiter, ConcurrentTakersNeverBeatTheTicks) {
  constexpr auto interval = 20ms;
  constexpr int64_t size = 5;
  // Read before the limiter exists, so the ticks counted from here include any the limiter can
  // have seen.
  const auto start = clock_type::now();
  auto r = NewRateLimiter(interval, size);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  std::atomic<int64_t> ok{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (l.Take()) ok.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  // Waiting for three tokens beyond the bucket makes sure that refilled ones are handed out under
  // contention too.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return ok.load() >= size + 3; }, 10s));
  stop = true;
  for (auto& th : threads) th.join();
  const int64_t ticks = (clock_type::now() - start) / interval;
  // The full bucket plus one token per elapsed tick is the ceiling: after 60ms, 5 + 3 = 8.
  EXPECT_LE(ok.load(), size + ticks);
}

TEST(RateLimiter, TinyIntervalKeepsRefilling) {
  auto r = NewRateLimiter(1ns, 4);
  ASSERT_TRUE(r.ok());
  RateLimiter& l = **r;
  // Emptying and refilling three times shows that the refill goes on after the bucket has been
  // full, even when far more ticks are due than it can hold.
  for (int round = 0; round < 3; ++round) {
    while (l.Take()) {
    }
    ASSERT_TRUE(rig::Process::WaitFor([&] { return l.Available() == 4; }, 10s));
  }
}

}  // namespace
}  // namespace ratelimit
