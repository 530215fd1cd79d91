// Overlapping gatherings share one collection, which ends by the earliest deadline among them.
#include "expo/shared_gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace expo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends one sample after waiting until released or until the sink's deadline, like a statement
// that is cancelled at the deadline. `honour_deadline` false: it ignores the deadline.
class SlowCollector : public Collector {
 public:
  explicit SlowCollector(bool honour_deadline = true) : honour_(honour_deadline) {}
  void Collect(SampleSink& sink) override {
    runs_.fetch_add(1);
    started_.store(true);
    std::unique_lock lock(mu_);
    if (honour_) {
      sink.deadline().Wait(cv_, lock, [&] { return released_; });
    } else {
      cv_.wait(lock, [&] { return released_; });
    }
    sink.Send(Sample{desc_, {}, sink.deadline().Expired() ? 0.0 : 1.0});
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void WaitStarted() {
    while (!started_.load()) std::this_thread::sleep_for(1ms);
  }
  int runs() const { return runs_.load(); }

 private:
  bool honour_;
  DescPtr desc_ = NewDesc("slow_value", "1 when released in time.", {});
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> runs_{0};
  std::atomic<bool> started_{false};
};

struct Fixture {
  explicit Fixture(bool honour = true) : collector(std::make_shared<SlowCollector>(honour)) {
    auto reg = std::make_shared<Registry>();
    EXPECT_TRUE(reg->Register(collector).ok());
    gatherer = std::make_unique<SharedGatherer>(reg, 200ms);
  }
  double Value(const SharedGatherer::Result& r) {
    const Gathered& g = r.gathering->gathered();
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return -1;
    return (*g).at(0).samples.at(0).value;
  }
  std::shared_ptr<SlowCollector> collector;
  std::unique_ptr<SharedGatherer> gatherer;
};

TEST(SharedGathererTest, OverlappingScrapesShareOneCollectionAndItsResult) {
  Fixture f;
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(30s)); });
  f.collector->WaitStarted();
  std::vector<std::future<SharedGatherer::Result>> joined;
  for (int i = 0; i < 8; ++i) {
    joined.push_back(std::async(std::launch::async,
                                [&] { return f.gatherer->Gather(base::Deadline::After(30s)); }));
  }
  std::this_thread::sleep_for(100ms);  // let them join
  f.collector->Release();
  auto r0 = first.get();
  EXPECT_FALSE(r0.joined);
  EXPECT_EQ(f.Value(r0), 1);
  for (auto& j : joined) {
    auto r = j.get();
    EXPECT_TRUE(r.joined);
    EXPECT_EQ(r.gathering.get(), r0.gathering.get());  // the very same families
  }
  EXPECT_EQ(f.collector->runs(), 1);

  // Once it is over, the next scrape collects afresh.
  auto again = f.gatherer->Gather(base::Deadline::After(30s));
  EXPECT_FALSE(again.joined);
  EXPECT_EQ(f.collector->runs(), 2);
}

TEST(SharedGathererTest, AJoiningScrapeWithAnEarlierDeadlineShortensTheCollection) {
  Fixture f;
  const auto t0 = Clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(60s)); });
  f.collector->WaitStarted();
  auto quick = f.gatherer->Gather(base::Deadline::After(500ms));
  auto slow = first.get();
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(quick.joined);
  EXPECT_EQ(quick.gathering.get(), slow.gathering.get());
  EXPECT_EQ(f.Value(slow), 0);  // cut by the joiner's deadline
  EXPECT_LT(took, 5s);          // not the first scrape's minute
}

TEST(SharedGathererTest, AJoinedScrapeIsAnsweredEvenWhenTheCollectionOverruns) {
  Fixture f(/*honour=*/false);
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(60s)); });
  f.collector->WaitStarted();
  const auto t0 = Clock::now();
  auto late = f.gatherer->Gather(base::Deadline::After(300ms));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(late.joined);
  ASSERT_FALSE(late.gathering->gathered().ok());
  EXPECT_EQ(late.gathering->gathered().error().message, kGatheringTooLate);
  EXPECT_EQ(StreamReply(late.gathering, "", "").status, 500);
  f.collector->Release();
  EXPECT_TRUE(first.get().gathering->gathered().ok());
}

}  // namespace
}  // namespace expo
