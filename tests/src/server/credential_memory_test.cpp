// The memory of checked credentials: held for its time only, bounded in size with the oldest
// going first, and an entry learnt again keeping its first time.
#include "server/credential_memory.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = CredentialMemory::Clock;

TEST(CredentialMemoryTest, HeldForItsTimeOnly) {
  const auto t0 = Clock::time_point() + 1h;
  CredentialMemory m(1min, 8);
  EXPECT_FALSE(m.Holds("a", t0));
  m.Add("a", t0);
  m.Add("b", t0 + 30s);
  EXPECT_TRUE(m.Holds("a", t0));
  EXPECT_TRUE(m.Holds("a", t0 + 59s));
  EXPECT_FALSE(m.Holds("c", t0 + 1s));
  EXPECT_FALSE(m.Holds("a", t0 + 1min)) << "gone at its time";
  EXPECT_TRUE(m.Holds("b", t0 + 1min));
  EXPECT_EQ(m.Size(), 1u) << "expired entries leave no trace";
  EXPECT_FALSE(m.Holds("b", t0 + 90s));
  EXPECT_EQ(m.Size(), 0u);

  // Learnt again while held: the first time stands, so a repeated success does not extend it.
  m.Add("c", t0 + 2min);
  m.Add("c", t0 + 2min + 50s);
  EXPECT_TRUE(m.Holds("c", t0 + 2min + 59s));
  EXPECT_FALSE(m.Holds("c", t0 + 3min));
  // Learnt again after it went: a fresh time.
  m.Add("c", t0 + 3min);
  EXPECT_TRUE(m.Holds("c", t0 + 3min + 59s));
}

TEST(CredentialMemoryTest, BoundedWithTheOldestGoingFirst) {
  const auto t0 = Clock::time_point() + 1h;
  CredentialMemory m(1min, 3);
  for (int i = 0; i < 1000; ++i) m.Add("wrong" + std::to_string(i), t0 + i * 1ms);
  EXPECT_EQ(m.Size(), 3u);
  for (int i = 997; i < 1000; ++i) EXPECT_TRUE(m.Holds("wrong" + std::to_string(i), t0 + 1s)) << i;
  EXPECT_FALSE(m.Holds("wrong996", t0 + 1s));
  EXPECT_FALSE(m.Holds("wrong0", t0 + 1s));
  // An entry added again is not counted twice.
  m.Add("wrong999", t0 + 2s);
  m.Add("new", t0 + 2s);
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_TRUE(m.Holds("wrong999", t0 + 2s));
  EXPECT_TRUE(m.Holds("new", t0 + 2s));
  EXPECT_FALSE(m.Holds("wrong997", t0 + 2s));

  CredentialMemory none(1min, 0);  // a zero bound still remembers the latest
  none.Add("x", t0);
  EXPECT_TRUE(none.Holds("x", t0));
}

}  // namespace
}  // namespace server
