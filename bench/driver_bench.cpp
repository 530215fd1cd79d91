// A 100,000-row SELECT through the pool, every row scanned, beside pgbench running the same
// statement against the same throwaway cluster in the same run. Both report the time of one
// statement; the ratio is printed at the end. The same statement through a handle with a
// deadline, alternating with the plain handle on one pool, gives the cost of the deadline
// machinery (a new handle per statement, as a scrape makes one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>

#include "base/deadline.h"
#include "rig/pg_cluster.h"
#include "velmora/db.h"

namespace {

constexpr const char* kStatement =
    "SELECT g, 'row ' || g, g * 0.5::float8 FROM generate_series(1, 100000) g";

rig::PgCluster* Cluster() {
  static std::unique_ptr<rig::PgCluster> cluster = rig::PgCluster::Start();
  return cluster.get();
}

double g_pool_seconds = 0, g_pgbench_seconds = 0;
int64_t g_pool_runs = 0, g_pgbench_runs = 0;
double g_pair_plain_seconds = 0, g_pair_deadline_seconds = 0;
int64_t g_pair_runs = 0;

// Runs the statement and scans every row; the seconds it took, or a negative value on failure.
double TimedSelect(velmora::DB& db, int64_t* rows_out) {
  auto start = std::chrono::steady_clock::now();
  auto rows = db.Query(kStatement);
  if (!rows.ok()) return -1;
  int64_t g = 0, n = 0;
  std::string text;
  double half = 0;
  while (rows->Next()) {
    if (!rows->Scan(&g, &text, &half).ok()) return -1;
    ++n;
  }
  if (!rows->Err().ok() || n != 100000) return -1;
  benchmark::DoNotOptimize(half);
  *rows_out += n;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pool on the cluster that answered a ping; null (and the benchmark skipped) otherwise.
std::shared_ptr<velmora::DB> ConnectedPool(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return nullptr;
  }
  auto db = velmora::DB::Open("velmora", c->Dsn("vx_trust"));
  if (!db.ok() || !(*db)->Ping().ok()) {
    state.SkipWithError("cannot connect");
    return nullptr;
  }
  return *db;
}

void BM_PoolSelect100k(benchmark::State& state) {
  auto db = ConnectedPool(state);
  if (!db) return;
  int64_t rows_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = db->Query(kStatement);
    if (!rows.ok()) {
      state.SkipWithError(rows.error().message.c_str());
      return;
    }
    int64_t g = 0, n = 0;
    std::string text;
    double half = 0;
    while (rows->Next()) {
      if (!rows->Scan(&g, &text, &half).ok()) {
        state.SkipWithError("scan failed");
        return;
      }
      ++n;
    }
    benchmark::DoNotOptimize(half);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    g_pool_seconds += secs;
    ++g_pool_runs;
    rows_total += n;
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows_total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolSelect100k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Each iteration runs the statement once through the plain handle and once through a fresh
// handle with a (distant) deadline, in turns of order; the reported time is the deadline run's,
// and the counters compare the two.
void BM_PoolSelect100kWithDeadline(benchmark::State& state) {
  auto db = ConnectedPool(state);
  if (!db) return;
  double plain_total = 0, deadline_total = 0;
  int64_t rows_total = 0, runs = 0;
  for (auto _ : state) {
    auto handle = db->WithDeadline(base::Deadline::After(std::chrono::hours(1)));
    double plain = 0, with_deadline = 0;
    if (runs % 2 == 0) {
      plain = TimedSelect(*db, &rows_total);
      with_deadline = TimedSelect(*handle, &rows_total);
    } else {
      with_deadline = TimedSelect(*handle, &rows_total);
      plain = TimedSelect(*db, &rows_total);
    }
    if (plain < 0 || with_deadline < 0) {
      state.SkipWithError("statement failed");
      return;
    }
    state.SetIterationTime(with_deadline);
    plain_total += plain;
    deadline_total += with_deadline;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["plain_ms"] = plain_total / runs * 1e3;
  state.counters["deadline_ms"] = deadline_total / runs * 1e3;
  state.counters["overhead_%"] = (deadline_total / plain_total - 1) * 100;
  g_pair_plain_seconds += plain_total;
  g_pair_deadline_seconds += deadline_total;
  g_pair_runs += runs;
}
BENCHMARK(BM_PoolSelect100kWithDeadline)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6);

// pgbench runs the statement `kPerRun` times on one connection and reports its average latency,
// which leaves its own process and connection start-up out.
void BM_PgbenchSelect100k(benchmark::State& state) {
  constexpr int kPerRun = 10;
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  rig::TempDir dir;
  std::string script = dir.Write("select.sql", std::string(kStatement) + ";\n");
  std::regex latency(R"(latency average = ([0-9.]+) ms)");
  for (auto _ : state) {
    auto r = rig::RunCommand({"pgbench", "-n", "-f", script, "-t", std::to_string(kPerRun), "-h",
                              "127.0.0.1", "-p", std::to_string(c->port()), "-U", "vx_trust",
                              "postgres"});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, latency)) {
      state.SkipWithError(("pgbench failed: " + r.err).c_str());
      return;
    }
    double secs = std::stod(m[1].str()) / 1000.0;
    state.SetIterationTime(secs);
    g_pgbench_seconds += secs;
    ++g_pgbench_runs;
  }
}
BENCHMARK(BM_PgbenchSelect100k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_pool_runs > 0 && g_pgbench_runs > 0) {
    double pool = g_pool_seconds / g_pool_runs, pgb = g_pgbench_seconds / g_pgbench_runs;
    std::printf("pool %.2f ms, pgbench %.2f ms per 100,000-row statement: ratio %.3f\n", pool * 1e3,
                pgb * 1e3, pool / pgb);
  }
  if (g_pair_runs > 0) {
    std::printf("plain %.2f ms, with deadline %.2f ms per 100,000-row statement: %+.2f%%\n",
                g_pair_plain_seconds / g_pair_runs * 1e3,
                g_pair_deadline_seconds / g_pair_runs * 1e3,
                (g_pair_deadline_seconds / g_pair_plain_seconds - 1) * 100);
  }
  return 0;
}
