// Cost of the rate limiter: start-up against the bucket size, and the per-request take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "ratelimit/ratelimit.h"

namespace {

using namespace std::chrono_literals;

// Making (and dropping) a limiter must not grow with its size: compare the rows of one run.
void BM_NewRateLimiter(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    auto l = ratelimit::NewRateLimiter(1h, size);
    benchmark::DoNotOptimize(l.ok());
  }
  state.SetLabel("size " + std::to_string(size));
}
BENCHMARK(BM_NewRateLimiter)->Arg(1)->Arg(100)->Arg(10'000'000)->Arg(int64_t{1} << 40);

// The take a passing request costs; shared by all threads of the run.
void BM_TakePassing(benchmark::State& state) {
  static std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (state.thread_index() == 0) limiter = *ratelimit::NewRateLimiter(1h, int64_t{1} << 62);
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Take());
  if (state.thread_index() == 0) state.SetItemsProcessed(state.iterations() * state.threads());
}
BENCHMARK(BM_TakePassing)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The take a refused request costs, with the bucket empty.
void BM_TakeRefused(benchmark::State& state) {
  static std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (state.thread_index() == 0) {
    limiter = *ratelimit::NewRateLimiter(1h, 1);
    limiter->Take();
  }
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Take());
}
BENCHMARK(BM_TakeRefused)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
