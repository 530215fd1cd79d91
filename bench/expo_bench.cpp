// Cost of gathering and encoding a large scrape: 100 families of 1000 samples with four labels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "expo/byte_order.h"
#include "expo/encode.h"
#include "expo/family_builder.h"
#include "expo/handler.h"
#include "expo/metric.h"
#include "expo/registry.h"
#include "expo/stream_encode.h"

// Counts heap allocations, to show what encoding costs per sample besides time. GCC cannot see
// that this operator new and delete are a matching pair once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

constexpr int kFamilies = 100;
constexpr int kPerFamily = 1000;
constexpr int kSamples = kFamilies * kPerFamily;

class BenchCollector : public expo::Collector {
 public:
  BenchCollector() {
    for (int f = 0; f < kFamilies; ++f) {
      descs_.push_back(expo::NewDesc("pg_stat_user_tables_metric_" + std::to_string(f),
                                     "A statistics column of user tables.",
                                     {"instance", "uri", "datname", "relname"}));
    }
  }
  void Collect(expo::SampleSink& sink) override {
    for (int f = 0; f < kFamilies; ++f) {
      for (int i = 0; i < kPerFamily; ++i) {
        // Values of all the kinds a scrape holds: small and large counts, sizes, fractions.
        const double v = (i % 4 == 0)   ? i
                         : (i % 4 == 1) ? 8192.0 * 1000 * i
                         : (i % 4 == 2) ? i / 7.0
                                        : 1.7e9 + i;
        auto s = expo::NewConstGauge(
            descs_[f], v,
            {"main", "host=127.0.0.1 port=5432 dbname=postgres", "db" + std::to_string(i % 10),
             "public.table_" + std::to_string(i)});
        sink.Send(std::move(s).value());
      }
    }
  }

 private:
  std::vector<expo::DescPtr> descs_;
};

const expo::Registry& Reg() {
  static expo::Registry* reg = [] {
    auto* r = new expo::Registry;
    (void)r->Register(std::make_shared<BenchCollector>());
    return r;
  }();
  return *reg;
}

const std::vector<expo::Family>& Families() {
  static const std::vector<expo::Family> fams = *Reg().Gather();
  return fams;
}

void PerSample(benchmark::State& state, uint64_t allocs_before) {
  state.SetItemsProcessed(state.iterations() * kSamples);
  // Shown in seconds per sample, CPU time (e.g. "120n" is 120 ns).
  state.counters["per_sample"] = benchmark::Counter(
      kSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_sample"] = static_cast<double>(g_allocs.load() - allocs_before) /
                                        static_cast<double>(state.iterations() * kSamples);
}

// The library's own share of a gathering: checking, grouping and sorting collected samples.
void BM_CheckAndSort(benchmark::State& state) {
  struct Sink : expo::SampleSink {
    std::vector<expo::Sample> v;
    void Send(expo::Sample s) override { v.push_back(std::move(s)); }
  } sink;
  BenchCollector().Collect(sink);
  const auto a0 = g_allocs.load();
  uint64_t copy_allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto c0 = g_allocs.load();
    std::vector<expo::Sample> samples = sink.v;
    copy_allocs += g_allocs.load() - c0;
    std::vector<std::string> errors;
    state.ResumeTiming();
    auto fams = expo::BuildFamilies(std::move(samples), errors);
    benchmark::DoNotOptimize(fams.data());
    state.PauseTiming();
    fams.clear();  // freeing is the collector's samples' cost, not the check's
    state.ResumeTiming();
  }
  PerSample(state, a0 + copy_allocs);
}

void BM_Gather(benchmark::State& state) {
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    auto fams = Reg().Gather();
    benchmark::DoNotOptimize(fams);
  }
  PerSample(state, a0);
}

void BM_EncodeText(benchmark::State& state) {
  const auto& fams = Families();
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    std::string body;
    expo::EncodeText(fams, body);
    benchmark::DoNotOptimize(body.data());
    state.counters["bytes"] = static_cast<double>(body.size());
  }
  PerSample(state, a0);
}

// As a streamed reply encodes: into one piece at a time, each handed on and the buffer reused.
void BM_EncodeTextPieces(benchmark::State& state) {
  const auto& fams = Families();
  const auto a0 = g_allocs.load();
  std::string piece;
  for (auto _ : state) {
    size_t bytes = 0;
    auto hand_on = [&](std::string& p) {
      bytes += p.size();
      p.clear();
      return true;
    };
    expo::EncodeTextPieces(fams, piece, expo::kPieceBytes, hand_on);
    hand_on(piece);
    state.counters["bytes"] = static_cast<double>(bytes);
  }
  PerSample(state, a0);
}

void BM_EncodeDelimited(benchmark::State& state) {
  const auto& fams = Families();
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    std::string body;
    expo::EncodeDelimited(fams, body);
    benchmark::DoNotOptimize(body.data());
    state.counters["bytes"] = static_cast<double>(body.size());
  }
  PerSample(state, a0);
}

void BM_EncodeTextGzip(benchmark::State& state) {
  const auto& fams = Families();
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    std::string body;
    expo::EncodeText(fams, body);
    auto z = expo::Gzip(body);
    benchmark::DoNotOptimize(z);
    state.counters["bytes"] = static_cast<double>(z->size());
  }
  PerSample(state, a0);
}

// As a streamed gzip reply is made: encoded a piece at a time, each compressed on two lanes.
void BM_EncodeStreamedGzip(benchmark::State& state) {
  const auto& fams = Families();
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    expo::GzipStream gzip;
    size_t bytes = 0;
    expo::EncodeStreamed(fams, expo::Format::kText, &gzip, [&](std::string& piece) {
      bytes += piece.size();
      piece.clear();
      return true;
    });
    state.counters["bytes"] = static_cast<double>(bytes);
  }
  PerSample(state, a0);
}

// The label texts of a 10,000-table database (a table and its primary key's index each, sharing
// their first nine bytes) put in byte order: as the gathering ranks them, and by std::sort.
std::vector<std::string> TableTexts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 10000; ++i) {
    texts.push_back("bench_t" + std::to_string(i));
    texts.push_back("bench_t" + std::to_string(i) + "_pkey");
  }
  std::reverse(texts.begin(), texts.end());
  return texts;
}

void BM_RankTexts(benchmark::State& state) {
  const auto texts = TableTexts();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  for (auto _ : state) benchmark::DoNotOptimize(expo::ByteOrderRanks(views).data());
}

void BM_RankTextsBySort(benchmark::State& state) {
  const auto texts = TableTexts();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  for (auto _ : state) {
    std::vector<uint32_t> order(views.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return views[a] < views[b]; });
    benchmark::DoNotOptimize(order.data());
  }
}

// The whole reply: gather, negotiate, encode (and compress).
void BM_ServeMetrics(benchmark::State& state, const char* accept, const char* accept_encoding) {
  const auto a0 = g_allocs.load();
  for (auto _ : state) {
    auto r = expo::ServeMetrics(Reg(), accept, accept_encoding);
    benchmark::DoNotOptimize(r.body.data());
  }
  PerSample(state, a0);
}

const char* kPrometheusProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

}  // namespace

BENCHMARK(BM_CheckAndSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankTextsBySort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTextPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTextGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStreamedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeMetrics, text, "text/plain;version=0.0.4", "")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeMetrics, delimited, kPrometheusProto, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeMetrics, text_gzip, "text/plain;version=0.0.4", "gzip")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
