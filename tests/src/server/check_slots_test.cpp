// The places for password checks: bounded in all and per address, waiting for a freed place
// within the deadline, and the waiting bounded as the running are.
#include "server/check_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "rig/process.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = CheckSlots::Clock;

TEST(CheckSlotsTest, BoundedInAllAndPerAddress) {
  CheckSlots slots({.total = 3, .per_address = 2, .wait = 1s});
  const auto now = Clock::now();  // a deadline already passed: no waiting
  auto a1 = slots.Acquire("127.0.0.2", now);
  auto a2 = slots.Acquire("127.0.0.2", now);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Acquire("127.0.0.2", now)) << "two per address";
  auto b1 = slots.Acquire("127.0.0.3", now);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(slots.Acquire("127.0.0.4", now)) << "three in all";
  EXPECT_FALSE(slots.Acquire("", now)) << "an unknown address counts in all";
  a1.reset();
  auto b2 = slots.Acquire("127.0.0.3", now);
  ASSERT_TRUE(b2) << "a freed place goes to any address below its bound";
  EXPECT_FALSE(slots.Acquire("127.0.0.3", now));
  a2.reset();
  b1.reset();
  b2.reset();
  auto u1 = slots.Acquire("", now);
  auto u2 = slots.Acquire("", now);
  auto u3 = slots.Acquire("", now);
  ASSERT_TRUE(u1 && u2 && u3) << "no per-address bound for an unknown address";
  EXPECT_FALSE(slots.Acquire("", now));
}

TEST(CheckSlotsTest, AWaiterGetsAFreedPlace) {
  CheckSlots slots({.total = 1, .per_address = 1, .wait = 1s});
  auto held = slots.Acquire("a", Clock::now());
  ASSERT_TRUE(held);
  auto waiter =
      std::async(std::launch::async, [&] { return slots.Acquire("b", Clock::now() + 60s); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "waits while the place is held";
  held.reset();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto got = waiter.get();
  EXPECT_TRUE(got);
  // Past its deadline a waiter leaves empty-handed.
  auto late =
      std::async(std::launch::async, [&] { return slots.Acquire("c", Clock::now() + 20ms); });
  EXPECT_FALSE(late.get());
  got.reset();
  EXPECT_TRUE(slots.Acquire("c", Clock::now()));
}

// Waiting holds a worker too: beyond as many waiters as may run, in all or per address, a
// check is refused at once, however far its deadline.
TEST(CheckSlotsTest, WaitersAreBounded) {
  struct Case {
    const char* name;
    CheckSlots::Limits limits;
    std::vector<std::string> holders, waiters;
  } cases[] = {
      {"in all", {.total = 2, .per_address = 2, .wait = 1s}, {"h", "h"}, {"a", "b", "c"}},
      {"per address", {.total = 4, .per_address = 1, .wait = 1s}, {"a", "b"}, {"a", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckSlots slots(c.limits);
    std::vector<std::unique_ptr<CheckSlots::Slot>> held;
    for (const auto& h : c.holders) {
      held.push_back(slots.Acquire(h, Clock::now()));
      ASSERT_TRUE(held.back());
    }
    std::vector<std::future<std::unique_ptr<CheckSlots::Slot>>> waiting;
    for (const auto& w : c.waiters) {
      waiting.push_back(std::async(std::launch::async,
                                   [&slots, w] { return slots.Acquire(w, Clock::now() + 60s); }));
    }
    // One of the three is refused at once; the other two wait.
    auto ready = [&] {
      int n = 0;
      for (auto& f : waiting) n += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(rig::Process::WaitFor([&] { return ready() == 1; }, 30s));
    held.clear();
    ASSERT_TRUE(rig::Process::WaitFor([&] { return ready() == 3; }, 30s));
    int got = 0;
    for (auto& f : waiting) got += f.get() ? 1 : 0;
    EXPECT_EQ(got, 2);
  }
}

}  // namespace
}  // namespace server
