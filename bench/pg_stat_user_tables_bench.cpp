// One scrape of the user tables area over 200 tables, by the full statement and by the compatible
// path (a view without n_mod_since_analyze in front of the system view), against the same
// throwaway cluster in the same run. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "areas/pg_stat_user_tables.h"
#include "rig/pg_cluster.h"

namespace {

constexpr int kTables = 200;

class CountingSink : public expo::SampleSink {
 public:
  // Counts and drops the sample, so storing samples adds nothing to the measured scrape.
  void Send(expo::Sample) override { ++n; }
  size_t n = 0;
};

rig::PgCluster* Cluster() {
  static std::unique_ptr<rig::PgCluster> cluster = [] {
    rig::PgOptions o;
    // Keeps routine background vacuum and analyze from competing with the timed scrapes.
    o.conf = {"autovacuum = off"};
    auto c = rig::PgCluster::Start(o);
    if (!c) return c;
    std::string ddl;
    for (int i = 0; i < kTables; ++i) {
      ddl += "CREATE TABLE t" + std::to_string(i) + " (x int); INSERT INTO t" + std::to_string(i) +
             " VALUES (1);";
    }
    // The view bears the system view's name, so the same unqualified query can reach either one,
    // depending on the search path.
    ddl +=
        "CREATE SCHEMA compat; CREATE VIEW compat.pg_stat_user_tables AS SELECT relid, "
        "schemaname, relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch, n_tup_ins, "
        "n_tup_upd, n_tup_del, n_tup_hot_upd, n_live_tup, n_dead_tup, last_vacuum, "
        "last_autovacuum, last_analyze, last_autoanalyze, vacuum_count, autovacuum_count, "
        "analyze_count, autoanalyze_count FROM pg_catalog.pg_stat_user_tables;";
    c->Psql(ddl);
    return c;
  }();
  return cluster.get();
}

// Indexed by the compatible flag: slot 0 is the full statement, slot 1 the compatible path.
double g_seconds[2] = {0, 0};
int64_t g_runs[2] = {0, 0};

void Scrape(benchmark::State& state, bool compatible) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  std::string dsn = c->Dsn("postgres");
  // PostgreSQL searches pg_catalog first unless the path names it. Listing it after compat lets
  // the view hide the system view, while other catalog names still resolve.
  if (compatible) dsn += " search_path=compat,pg_catalog";
  auto db = velmora::DB::Open("velmora", dsn);
  if (!db.ok()) {
    state.SkipWithError(db.error().message.c_str());
    return;
  }
  // Made once before the loop, so its construction is not timed.
  auto e = areas::Declare<areas::kUserTablesArea>().New(areas::AreaContext{*db, "bench", "uri"});
  for (auto _ : state) {
    // A new sink for each scrape, so the count checked below starts at zero.
    CountingSink sink;
    auto t0 = std::chrono::steady_clock::now();
    e->Collect(sink);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    g_seconds[compatible] += s;
    ++g_runs[compatible];
    // Both paths must give 19 samples per table, 19 * 200 = 3800 in all. A scrape that failed
    // early would otherwise pass for a fast one.
    if (sink.n != 19u * kTables) state.SkipWithError("wrong sample count");
  }
}

void BM_UserTablesFull(benchmark::State& state) {
  Scrape(state, false);
}
void BM_UserTablesCompatible(benchmark::State& state) {
  Scrape(state, true);
}

BENCHMARK(BM_UserTablesFull)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_UserTablesCompatible)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio needs runs of both paths, which a benchmark filter may prevent. Means of 0.004 s
  // full and 0.006 s compatible would print as 4.00 ms, 6.00 ms and ratio 1.5.
  if (g_runs[0] > 0 && g_runs[1] > 0) {
    double full = g_seconds[0] / g_runs[0], compat = g_seconds[1] / g_runs[1];
    std::printf("user tables, %d tables: full %.2f ms, compatible %.2f ms per scrape: ratio %.1f\n",
                kTables, full * 1e3, compat * 1e3, compat / full);
  }
  return 0;
}
