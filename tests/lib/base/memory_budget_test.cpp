/*
 * Exercises the memory budget through its public calls: reserving and releasing room under a fixed
 * cap, a cap that moves with the sizes noted, and a reservation that turns into a shared body. The
 * constructor arguments act as a fixed cap (0 for unset), the floor of a moving cap, and the
 * factor applied to the latest size.
 */
#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ATakerWaitsForRoomAndGivesUpAtItsDeadline) {
  auto budget = std::make_shared<MemoryBudget>(100, 0, 0);
  ASSERT_TRUE(budget->Reserve(80, Deadline::After(1s)));
  EXPECT_FALSE(budget->Reserve(30, Deadline::After(50ms))) << "80 + 30 is over the cap of 100";
  EXPECT_TRUE(budget->Reserve(20, Deadline::After(1s))) << "80 + 20 fits exactly";
  EXPECT_EQ(budget->Held(), 100u);

  // The budget is full at 100, so this taker has to wait. Releasing 60 leaves 40 held, and 40 + 50
  // = 90 fits.
  auto waiter = std::async(std::launch::async, [&] { return budget->Reserve(50, Deadline()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  budget->Release(60);
  // The 10s is only an upper bound for a slow machine; the wait ends as soon as the taker has its
  // room.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(budget->Held(), 90u);
}

// A piece larger than the whole cap is let in when it is alone, or it could never run. Once the
// 1000 are held, even 1 more has to wait.
TEST(MemoryBudget, WithNothingHeldAnySizeFits) {
  auto budget = std::make_shared<MemoryBudget>(100, 0, 0);
  EXPECT_TRUE(budget->Reserve(1000, Deadline::After(10ms)));
  EXPECT_FALSE(budget->Reserve(1, Deadline::After(10ms)));
}

TEST(MemoryBudget, AnUnsetCapFollowsTheLatestSizeAboveItsFloor) {
  MemoryBudget budget(0, 16 << 20, 4);
  EXPECT_EQ(budget.Cap(), size_t{16} << 20);
  budget.NoteSize(10 << 20);
  // 4 * 10 MiB = 40 MiB is above the 16 MiB floor; after the next note, 4 * 1 MiB = 4 MiB is below
  // it and the floor holds.
  EXPECT_EQ(budget.Cap(), size_t{40} << 20);
  budget.NoteSize(1 << 20);
  EXPECT_EQ(budget.Cap(), size_t{16} << 20);
}

// Each kind of work remembers its own latest size, for the next such piece to be made in one
// buffer; the cap follows the latest of any kind.
TEST(MemoryBudget, TheLatestSizeIsKeptPerKindAndTheCapFollowsAnyKind) {
  MemoryBudget budget(0, 1 << 12, 2);
  EXPECT_EQ(budget.LastSize(3), 0u);
  budget.NoteSize(5000, 3);
  budget.NoteSize(700, 1);
  EXPECT_EQ(budget.LastSize(3), 5000u);
  EXPECT_EQ(budget.LastSize(1), 700u);
  EXPECT_EQ(budget.LastSize(0), 0u);
  EXPECT_EQ(budget.Cap(), size_t{1} << 12) << "the latest noted was 700, of kind 1";
  budget.NoteSize(6000, 3);
  EXPECT_EQ(budget.LastSize(3), 6000u);
  // 2 * 6000 = 12000 exceeds the floor of 4096, whereas 2 * 700 = 1400 did not.
  EXPECT_EQ(budget.Cap(), 12000u);
}

TEST(MemoryBudget, AHeldBodyCountsOnceForAllItsHoldersUntilTheLastLetsGo) {
  auto budget = std::make_shared<MemoryBudget>(0, 1 << 20, 4);
  std::atomic<int> emptied{0};
  budget->OnEmpty([&] { ++emptied; });
  ASSERT_TRUE(budget->Reserve(10, Deadline()));
  auto body = budget->Hold(std::string(5000, 'x'), 10);
  EXPECT_EQ(*body, std::string(5000, 'x'));
  // The exact count is left open, so the later checks compare with the value read here.
  const size_t counted = budget->Held();
  EXPECT_GE(counted, 5000u) << "its bytes, not the reservation";
  EXPECT_EQ(emptied, 0) << "never empty while the reservation turned into the body";
  auto second_holder = body;
  body.reset();
  EXPECT_EQ(budget->Held(), counted);
  second_holder.reset();
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(emptied, 1);
}

}  // namespace
}  // namespace base
