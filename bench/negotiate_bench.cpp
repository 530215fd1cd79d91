// Cost of content negotiation for the largest headers a request may carry (1 MiB), with the
// qualities rising from entry to entry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "expo/negotiate.h"
#include "lib/expo/rising_accept.h"

namespace {

constexpr size_t kHeaderBytes = 1 << 20;

void BM_NegotiateFormat_RisingAccept1MiB(benchmark::State& state) {
  // The header is built before the loop, so just the negotiation is timed.
  const std::string header = expo_test::RisingQualityAccept(kHeaderBytes);
  for (auto _ : state) {
    auto n = expo::NegotiateFormat(header);
    benchmark::DoNotOptimize(n);
  }
  state.counters["header_bytes"] = static_cast<double>(header.size());
}
BENCHMARK(BM_NegotiateFormat_RisingAccept1MiB)->Unit(benchmark::kMillisecond);

void BM_NegotiateEncoding_RisingAcceptEncoding1MiB(benchmark::State& state) {
  std::string header;
  for (int n = 1; n < 1000000; ++n) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "br;q=0.%06d, ", n);
    // Each entry is 15 characters, but the check reserves the whole 32-byte buffer plus 4 for the
    // final "gzip". The loop therefore stops after 69,903 entries, and the finished header has
    // 1,048,549 bytes, within the 1,048,576 allowed.
    if (header.size() + sizeof entry + 4 > kHeaderBytes) break;
    header += entry;
  }
  // With no q parameter gzip counts as quality 1, so the best entry comes last, after every br
  // entry.
  header += "gzip";
  for (auto _ : state) {
    auto e = expo::NegotiateEncoding(header);
    benchmark::DoNotOptimize(e);
  }
  state.counters["header_bytes"] = static_cast<double>(header.size());
}
BENCHMARK(BM_NegotiateEncoding_RisingAcceptEncoding1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
