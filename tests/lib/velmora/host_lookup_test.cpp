/*
 * Checks host lookup with the system's resolver and with resolvers passed in by the test. A
 * resolver that blocks on a gate shows that a caller leaves at its deadline while its lookup stays
 * in flight, and that the number of such lookups is bounded. The steps of that test build on each
 * other: fill the bound, see one more refused, open the gate, wait for the count to reach zero,
 * then look up names normally.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deadline_checks.h"
#include "rig/process.h"
#include "velmora/host_lookup.h"

namespace velmora {
namespace {

using base::Deadline;
using namespace std::chrono_literals;
using vtest::Clock;
using vtest::ExpectDeadline;
using vtest::kBound;
using vtest::Since;

TEST(ResolveTest, AddressesGiveThemselvesAndBadNamesFail) {
  for (const char* ip : {"127.0.0.1", "::1", "10.1.2.3"}) {
    auto got = ResolveHost(ip);
    ASSERT_TRUE(got.ok()) << ip;
    EXPECT_EQ(*got, std::vector<std::string>{ip});
  }
  auto bad = ResolveHost("nosuch.invalid");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("lookup nosuch.invalid: ")) << bad.error().message;
}

// A stand-in for a resolver that hangs: the lookups wait at a gate the test opens at the end.
struct Gate {
  // Guards open; the waiting lookups read it under this lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

TEST(DeadlineFake, StalledLookupsEndAtTheDeadlineAndAreBounded) {
  ASSERT_EQ(velmora::LookupsInFlight(), 0);
  auto gate = std::make_shared<Gate>();
  // Captures the gate by value: a stalled lookup can outlast its caller, so it must share
  // ownership of what it waits on.
  velmora::LookupFn stall = [gate](const std::string&) -> base::Result<std::vector<std::string>> {
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::vector<std::string>{"192.0.2.1"};
  };
  auto t0 = Clock::now();
  auto r = velmora::ResolveHostWith("stalls.example", Deadline::After(1s), stall);
  auto took = Since(t0);
  ASSERT_FALSE(r.ok());
  ExpectDeadline(r.error());
  // Allows 100 ms of slack below the 1 s deadline.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kBound);
  EXPECT_EQ(velmora::LookupsInFlight(), 1) << "the lookup goes on after its caller left";

  // Starts at 1 because the first stalled lookup still holds a place.
  for (int i = 1; i < velmora::kMaxLookupsInFlight; ++i) {
    auto more = velmora::ResolveHostWith("stalls.example", Deadline::After(10ms), stall);
    ASSERT_FALSE(more.ok());
  }
  EXPECT_EQ(velmora::LookupsInFlight(), velmora::kMaxLookupsInFlight);
  t0 = Clock::now();
  // With 30 s to run, an answer within 1 s can only be the refusal, not the deadline.
  auto refused = velmora::ResolveHostWith("one.more.example", Deadline::After(30s), stall);
  EXPECT_LT(Since(t0), 1s) << "beyond the bound a lookup fails at once";
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "lookup one.more.example: too many lookups in flight");
  // Addresses need no lookup.
  auto literal = velmora::ResolveHostWith("127.0.0.1", Deadline::After(30s), stall);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});

  {
    std::lock_guard l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The lookups finish on their own after the gate opens, so the count is polled; the lookups
  // below need free places.
  EXPECT_TRUE(rig::Process::WaitFor([] { return velmora::LookupsInFlight() == 0; }, 5s));

  // In time, the answer comes through: a given resolver's, then the system's.
  auto quick =
      velmora::ResolveHostWith("quick.example", Deadline::After(10s),
                               [](const std::string&) -> base::Result<std::vector<std::string>> {
                                 return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
                               });
  ASSERT_TRUE(quick.ok()) << quick.error().message;
  EXPECT_EQ(*quick, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  auto local = velmora::ResolveHost("localhost", Deadline::After(10s));
  ASSERT_TRUE(local.ok()) << local.error().message;
  ASSERT_FALSE(local->empty());
  auto bad = velmora::ResolveHost("nosuch.invalid", Deadline::After(10s));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("lookup nosuch.invalid: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace velmora
