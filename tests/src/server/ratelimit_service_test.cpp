// The rate limiter as scrapers meet it: the real binary over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exporter_process.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing_exporter::Exporter;
using testing_exporter::Options;

// Size and interval stay text so that tests can also pass values the limiter refuses, such as "-3"
// or "0s".
Options limited(const std::string& size, const std::string& interval,
                const std::string& level = "info") {
  Options o;
  o.level = level;
  o.args = {"--use_ratelimit", "--rate_limit_size=" + size, "--rate_limit_interval=" + interval};
  return o;
}

int scrape(const Exporter& e) {
  return rig::HttpGet(e.port(), "/metrics").status;
}

// Ticks of `interval` that can have fallen due since the process was started.
int64_t ticksSince(clock_type::time_point t0, std::chrono::milliseconds interval) {
  // The division drops the unfinished interval and the 1 allows for a tick at an unknown phase:
  // 2500 ms at 1000 ms gives 2 + 1 = 3. As an upper bound it grows with elapsed time, so a slow
  // machine does not fail the tests.
  return (clock_type::now() - t0) / interval + 1;
}

TEST(RateLimitService, OffByDefault) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  for (int i = 0; i < 30; ++i) ASSERT_EQ(scrape(e), 200) << "scrape " << i;
}

TEST(RateLimitService, BurstThenRefusedThenOnePerTick) {
  constexpr auto interval = 1000ms;
  Exporter e(limited("2", "1s", "debug"));
  ASSERT_TRUE(e.WaitReady());
  EXPECT_TRUE(e.WaitLog("ratelimit middleware init"));
  EXPECT_TRUE(e.WaitLog("ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 2\n"));

  // The bucket starts full: two scrapes pass whatever the ticker did.
  EXPECT_EQ(scrape(e), 200);
  EXPECT_EQ(scrape(e), 200);
  // Then refusals, apart from what ticks put back meanwhile.
  int passed = 2;
  rig::HttpResponse refused;
  // A tick during the loop can let a scrape through, so it goes on until the first 429 and keeps
  // that reply for the checks below.
  for (int i = 0; i < 10; ++i) {
    auto r = rig::HttpGet(e.port(), "/metrics");
    ASSERT_TRUE(r.ok);
    if (r.status == 429) {
      refused = r;
      break;
    }
    ++passed;
  }
  ASSERT_EQ(refused.status, 429);
  // passed includes the two scrapes above, so the bound is the full bucket plus the ticks since
  // launch.
  EXPECT_LE(passed, 2 + ticksSince(e.launched(), interval));
  EXPECT_EQ(refused.headers["content-type"], "text/html");
  EXPECT_EQ(refused.body, "rate limited");
  EXPECT_EQ(refused.body.size(), 12u);

  // The page and the icon do not go through the limiter.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig::HttpGet(e.port(), "/").status, 200);
    EXPECT_EQ(rig::HttpGet(e.port(), "/favicon.ico").status, 200);
  }

  // The next tick lets one scrape through, and only one.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return scrape(e) == 200; }, 10s));
  // The poll has just used up the token of that tick, so this scrape must be refused, provided it
  // arrives before the next tick a second later.
  EXPECT_EQ(scrape(e), 429);
}

TEST(RateLimitService, QuietPeriodFillsTheBucketOnlyToItsSize) {
  constexpr auto interval = 400ms;
  Exporter e(limited("3", "400ms"));
  ASSERT_TRUE(e.WaitReady());
  // Nothing to poll for: the point is that ticks pass with nobody scraping.
  std::this_thread::sleep_for(5 * interval);
  // Five intervals have passed for a bucket of three, so the surplus ticks must have been lost.
  // Counting starts here because ticks from the quiet period would loosen the upper bound.
  const auto burst_from = clock_type::now();
  int passed = 0;
  for (int i = 0; i < 8; ++i) passed += scrape(e) == 200 ? 1 : 0;
  EXPECT_GE(passed, 3);
  EXPECT_LE(passed, 3 + ticksSince(burst_from, interval));
}

TEST(RateLimitService, ConcurrentScrapersNeverBeatTheBucket) {
  constexpr auto interval = 300ms;
  Exporter e(limited("3", "300ms"));
  ASSERT_TRUE(e.WaitReady());
  std::atomic<int> passed{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const int s = scrape(e);
        (s == 200 ? passed : s == 429 ? refused : other).fetch_add(1);
      }
    });
  }
  // Joining makes the counters final before they are read, and destroying a thread that is still
  // joinable would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  // Eight threads with five scrapes each make 40, so no reply is lost from the count.
  EXPECT_EQ(passed.load() + refused.load(), 40);
  EXPECT_GE(passed.load(), 3);
  EXPECT_LE(passed.load(), 3 + ticksSince(e.launched(), interval));
}

struct BadArgs {
  const char* name;
  const char* size;
  const char* interval;
  const char* error;
};

class RateLimitRefused : public ::testing::TestWithParam<BadArgs> {};

TEST_P(RateLimitRefused, LogsAndServesWithoutLimit) {
  Exporter e(limited(GetParam().size, GetParam().interval));
  // Refused limiter settings must not keep the service from starting.
  ASSERT_TRUE(e.WaitReady());
  const std::string log = e.Log();
  EXPECT_NE(log.find(std::string("ratelimit middleware init error: ") + GetParam().error),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << "one warning says the limit is off";
  EXPECT_EQ(testing_exporter::Count(log, "[WARNING]"), 1u);
  // Ten scrapes are more than the largest size in the table, 5, so a bucket of that size would be
  // likely to show a refusal.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(scrape(e), 200) << "scrape " << i;
}

// The case "both" fixes the order of the checks: with size and interval both zero, the size is the
// one reported.
INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitRefused,
    ::testing::Values(BadArgs{"size_zero", "0", "1s", "limit must be greater than zero"},
                      BadArgs{"size_negative", "-3", "1s", "limit must be greater than zero"},
                      BadArgs{"interval_zero", "5", "0s", "invalid limit"},
                      BadArgs{"both", "0", "0s", "limit must be greater than zero"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
