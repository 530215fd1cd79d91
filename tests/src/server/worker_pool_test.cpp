/*
 * Holds tasks at a gate, an `open` flag under a mutex and condition variable, so that the test
 * decides when they finish and can read the pool's thread count in between. Atomics carry the
 * tasks' progress back, and WaitFor polls them for at most five seconds. A table then checks
 * ConnectionCap by itself.
 */
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rig/process.h"
#include "server/descriptor_limit.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryTaskWithNoMoreThreadsThanItsCapAndLetsIdleOnesGo) {
  WorkerPool pool(3, 200ms);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool.Post([&] {
      const int now = ++running;
      // Raises `most` without losing a higher value from another thread: a failed exchange reloads
      // `m`, and the loop ends once `m` is at least `now`.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
    });
  }
  // With the gate shut, three tasks hold a thread each and the other nine stay queued.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return running.load() == 3; }, 5s));
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rig::Process::WaitFor([&] { return done.load() == 12; }, 5s));
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(rig::Process::WaitFor([&] { return pool.Threads() == 0; }, 5s))
      << "idle threads outlived their idle time";
  // And it grows again on demand.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(rig::Process::WaitFor([&] { return ran.load(); }, 5s));
}

TEST(WorkerPool, IdleThreadsEndWhenAskedAndTheBusyOnesFinishFirst) {
  WorkerPool pool(4, std::chrono::milliseconds(std::chrono::hours(1)));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop changes it while earlier tasks may still be running.
    pool.Post([&, i] {
      ++started;
      if (i > 0) return;  // three end at once and wait for more
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++done;
    });
  }
  ASSERT_TRUE(rig::Process::WaitFor([&] { return started.load() == 4; }, 5s));
  ASSERT_EQ(pool.Threads(), 4u) << "within an hour of idling, none ends by itself";
  // The task with `i` 0 still waits at the gate, so its thread is the one left.
  pool.EndIdle();
  EXPECT_TRUE(rig::Process::WaitFor([&] { return pool.Threads() == 1; }, 5s))
      << pool.Threads() << " threads";
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rig::Process::WaitFor([&] { return done.load() == 1; }, 5s));
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(rig::Process::WaitFor([&] { return ran.load(); }, 5s)) << "it still serves";
}

TEST(DescriptorLimit, TheConnectionCapLeavesRoomForEverythingElse) {
  struct Case {
    int64_t wanted;
    uint64_t limit;
    size_t cap;
  } cases[] = {
      {1024, 524288, 1024},                    // a service manager's hard limit, once raised
      {1024, 1024, 896},                       // a soft limit that could not be raised
      {100, 1024, 100},     {1024, 200, 100},  // tiny: half of it
      {1024, 1, 1},         {0, 1024, 1},
  };
  for (const auto& c : cases) {
    // A limit of 1024 expects 896, which leaves 128 descriptors over; a limit of 200 expects half.
    EXPECT_EQ(ConnectionCap(c.wanted, c.limit), c.cap) << c.wanted << " within " << c.limit;
  }
}

}  // namespace
}  // namespace server
