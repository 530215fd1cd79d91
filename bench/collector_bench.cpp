// What a user's collector costs per sample beside the built-in user tables area, against one
// cluster in one run:
//   BM_CollectorPerSample/R/G  (a) a collector whose statement (over generate_series) returns R
//                    rows of two label columns (schema and table names) and G gauge columns
//                    (counters): 100,000 rows of 3, and 5,000 rows of 19, the user tables' own
//                    shape; and (b) the user tables area over 5,000 tables (19 samples each, the
//                    times being NULL). Each alone in a registry, gathered through the real
//                    family builder and text encoded as a scrape is, in alternation, each first
//                    in turn. collector_ns_per_sample and tables_ns_per_sample are the mean
//                    scrape's wall time over its samples, ratio the first over the second (1.0
//                    or less: the collector costs no more per sample); *_cpu_ns_per_sample and
//                    cpu_ratio the same in this process's CPU time (the server's work left out);
//                    *_samples the samples of each scrape.
//                    Then each scrape in stages, per sample, in wall and (*_cpu) CPU time: the
//                    area's reading (*_read: its statements, its rows and, for the collector,
//                    the check of its label sets), the sending into the family builder (*_send),
//                    the builder's sorting and checks (*_finish) and text encoding (*_encode).
//                    The collector's reading taken apart by the driver alone, each step adding
//                    to the one before: the statement with its rows left unconverted
//                    (collector_stmt), every cell converted into a text (collector_scan), the
//                    labels checked as UTF-8 into a label set (collector_check), each label set
//                    kept once in a hash set (collector_dedup), labels kept and values read as
//                    numbers (collector_keep); the user tables' statement the first way
//                    (tables_stmt). And the kept rows sent into a family builder sample by
//                    sample, checked, as the collector sends (send_each), and row by row, all of
//                    a row's values for its label values at once (send_shared).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "areas/collector.h"
#include "areas/pg_stat_user_tables.h"
#include "areas/user_collector.h"
#include "expo/encode.h"
#include "expo/family_builder.h"
#include "expo/handler.h"
#include "expo/registry.h"
#include "gotext/numbers.h"
#include "gotext/utf8.h"
#include "scrape_rig.h"

namespace {

using namespace bench_rig;

constexpr int kTables = 5000;
constexpr size_t kTableSamples = 19;  // per table: the 22 families less the three NULL times

// The collector's statement: `rows` rows of a schema and a table name and `gauges` counters.
std::string RowsSql(int64_t rows, int64_t gauges) {
  std::string sql = "SELECT 'public'::text AS schemaname, 'bench_r' || g AS relname";
  for (int64_t k = 1; k <= gauges; ++k) {
    sql += ", (g * " + std::to_string(k) + ")::int8 AS v" + std::to_string(k);
  }
  return sql + " FROM generate_series(1, " + std::to_string(rows) + ") g";
}

std::string GaugeName(int64_t k) {
  return "bench_rows_v" + std::to_string(k);
}

areas::UserCollector RowsSpec(int64_t rows, int64_t gauges) {
  using Usage = areas::CollectorColumn::Usage;
  areas::UserCollector s;
  s.name = "bench_rows";
  s.file = "bench.yaml";
  s.line = 1;
  s.queries = {{0, std::numeric_limits<int64_t>::max(), RowsSql(rows, gauges)}};
  s.columns = {{"schemaname", Usage::kLabel, "", ""}, {"relname", Usage::kLabel, "", ""}};
  for (int64_t k = 1; k <= gauges; ++k) {
    s.columns.push_back({"v" + std::to_string(k), Usage::kGauge, GaugeName(k), "A counter"});
  }
  return s;
}

// One area alone, run as the exporter runs each of a scrape's areas: a handle of its own within
// the scrape's deadline.
class OneArea : public expo::Collector {
 public:
  OneArea(std::shared_ptr<velmora::DB> db, std::unique_ptr<const areas::Area> area)
      : db_(std::move(db)), area_(std::move(area)) {}
  void Collect(expo::SampleSink& sink) override { area_->Collect(sink, *Run()); }
  std::shared_ptr<velmora::DB> Run() const {
    return db_->WithDeadline(base::Deadline::After(std::chrono::seconds(60)))->WithOwnOutcome();
  }
  const areas::Area& area() const { return *area_; }

 private:
  std::shared_ptr<velmora::DB> db_;
  std::unique_ptr<const areas::Area> area_;
};

double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double NsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Wall and CPU time of what runs between its start and Stop, added to `wall` and `cpu`.
struct Timed {
  Timed(double& wall, double& cpu) : wall_(wall), cpu_(cpu) {}
  void Stop() {
    wall_ += NsSince(t0_);
    cpu_ += CpuNs() - c0_;
  }

 private:
  double& wall_;
  double& cpu_;
  const double c0_ = CpuNs();
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// One side of the comparison: its registry, and what its scrapes took.
struct Side {
  std::shared_ptr<OneArea> one;
  expo::Registry metrics;
  double wall_ns = 0, cpu_ns = 0;
  double stage_ns[4] = {0, 0, 0, 0};  // read, send, finish, encode
  double stage_cpu_ns[4] = {0, 0, 0, 0};
  size_t samples = 0;
  int scrapes = 0, staged = 0;

  explicit Side(std::shared_ptr<OneArea> area) : one(std::move(area)) {
    (void)metrics.Register(one);
  }

  // A scrape's text, gathered and encoded as the exporter serves it; its samples.
  size_t Scrape() {
    auto reply = expo::ServeMetrics(metrics, "", "");
    if (reply.status != 200) return 0;
    size_t n = 0;
    for (size_t at = 0; at < reply.body.size();) {
      const size_t eol = reply.body.find('\n', at);
      if (reply.body[at] != '#') ++n;
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
    return n;
  }
  bool TimedScrape() {
    Timed t(wall_ns, cpu_ns);
    const size_t n = Scrape();
    t.Stop();
    samples = n;
    ++scrapes;
    return n > 0;
  }
  // The same scrape stage by stage.
  void Stages() {
    auto run = one->Run();
    Timed read(stage_ns[0], stage_cpu_ns[0]);
    auto reading = one->area().Read(*run);
    read.Stop();
    auto builder = expo::FamilyBuilder::Make(base::Deadline::After(std::chrono::seconds(60)));
    Timed send(stage_ns[1], stage_cpu_ns[1]);
    if (reading.send) reading.send(*builder);
    send.Stop();
    std::vector<std::string> errors;
    Timed finish(stage_ns[2], stage_cpu_ns[2]);
    auto families = builder->Finish(errors);
    finish.Stop();
    std::string out;
    Timed encode(stage_ns[3], stage_cpu_ns[3]);
    expo::EncodeText(families, out);
    encode.Stop();
    ++staged;
  }
};

// What the collector keeps of its rows, as the driver-only pass below gathers it.
struct Kept {
  std::vector<std::string> labels;  // rows x 2
  std::vector<double> values;       // rows x gauge columns
};

// How far the driver alone gets through a statement's rows, each step doing what the collector
// does with them: kStmt reads them unconverted, kScan also converts every cell into a text,
// kCheck also checks the label texts as UTF-8 and makes the row's label set, kDedup also keeps
// each label set once in a hash set, kKeep also keeps the labels and reads the values as
// numbers (into `kept`). Inside a rolled-back read-only transaction on one connection, as the
// collector runs; its wall and CPU time added to `wall` and `cpu`. False on failure.
enum Depth : int { kStmt, kScan, kCheck, kDedup, kKeep, kDepths };
constexpr const char* kDepthNames[kDepths] = {"stmt", "scan", "check", "dedup", "keep"};

bool DriverPass(velmora::DB& db, const std::string& sql, int depth, double& wall, double& cpu,
                Kept* kept = nullptr) {
  auto pin = db.WithDeadline(base::Deadline::After(std::chrono::seconds(60)))->Pinned();
  auto exec = [&](const char* s) {
    auto r = pin->Query(s);
    return r.ok() && r->CloseWithStatus().ok();
  };
  if (!exec("BEGIN READ ONLY")) return false;
  Timed t(wall, cpu);
  auto rows = pin->QueryExtended(sql);
  if (!rows.ok()) return false;
  const size_t width = rows->Columns().size();
  std::vector<std::optional<std::string>> cells(width);
  std::vector<velmora::ScanDest> dests;
  for (auto& c : cells) dests.emplace_back(&c);
  std::unordered_set<std::string> seen;
  Kept local;
  Kept& k = kept ? *kept : local;
  std::string key;
  while (rows->Next()) {
    if (depth < kScan) continue;
    if (!rows->ScanInto(dests).ok()) return false;
    if (depth < kCheck) continue;
    key.clear();
    bool valid = true;
    for (size_t i = 0; i < 2; ++i) {
      const std::string& v = cells[i] ? *cells[i] : std::string();
      valid = valid && gotext::ValidUtf8(v);
      key.append(v).append(1, '\xff');
    }
    if (depth < kDedup) continue;
    if (!valid || !seen.insert(key).second) continue;
    if (depth < kKeep) continue;
    for (size_t i = 0; i < 2; ++i) k.labels.push_back(cells[i] ? std::move(*cells[i]) : "");
    for (size_t i = 2; i < width; ++i) {
      double v = 0;
      if (cells[i]) (void)gotext::ParseFloat64(*cells[i], &v);
      k.values.push_back(v);
    }
  }
  const bool ok = rows->CloseWithStatus().ok();
  t.Stop();
  return exec("ROLLBACK") && ok;
}

// The kept rows sent into a family builder as the collector's families: `shared` false,
// each sample on its own, checked first (as the collector sends); true, each row's values at
// once for its label values. Its wall time added to `wall`.
void SendPass(const Kept& kept, const std::vector<expo::DescPtr>& descs, bool shared,
              double& wall) {
  auto builder = expo::FamilyBuilder::Make(base::Deadline::After(std::chrono::seconds(60)));
  std::vector<expo::SampleSink::SharedValue> values(descs.size());
  const auto t0 = std::chrono::steady_clock::now();
  std::string_view lv[4] = {"bench", "uri", "", ""};
  for (size_t r = 0; r < kept.labels.size() / 2; ++r) {
    lv[2] = kept.labels[2 * r];
    lv[3] = kept.labels[2 * r + 1];
    const expo::LabelValues labels(lv, 4);
    for (size_t k = 0; k < descs.size(); ++k) {
      const double v = kept.values[descs.size() * r + k];
      if (shared) {
        values[k] = {&descs[k], v};
      } else if (expo::CheckConstGauge(descs[k], labels).ok()) {
        builder->SendValues(descs[k], labels, v);
      }
    }
    if (shared) builder->SendShared(labels, values);
  }
  wall += NsSince(t0);
}

void BM_CollectorPerSample(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  EnsureTables(*c, kTables);
  auto db = OpenDB(*c);
  if (!db) {
    state.SkipWithError("no handle");
    return;
  }
  const areas::AreaContext ctx{db, "bench", "uri"};
  const int64_t gauges = state.range(1);
  const size_t want = static_cast<size_t>(state.range(0) * gauges);
  const std::string rows_sql = RowsSql(state.range(0), gauges);
  auto declared = areas::DeclareCollector(RowsSpec(state.range(0), gauges));
  Side rows(std::make_shared<OneArea>(db, declared->New(ctx)));
  Side tables(std::make_shared<OneArea>(db, areas::Declare<areas::kUserTablesArea>().New(ctx)));
  // Warm the pool, the server's caches and the registries' sizes.
  if (rows.Scrape() != want || tables.Scrape() != kTableSamples * kTables) {
    state.SkipWithError("wrong sample count");
    return;
  }
  const std::string tables_sql =
      "SELECT schemaname, relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch, n_tup_ins, "
      "n_tup_upd, n_tup_del, n_tup_hot_upd, n_live_tup, n_dead_tup, n_mod_since_analyze, "
      "vacuum_count, autovacuum_count, last_vacuum, last_autovacuum, analyze_count, "
      "autoanalyze_count, last_analyze, last_autoanalyze FROM pg_stat_user_tables";
  double pass_ns[kDepths] = {}, pass_cpu_ns[kDepths] = {}, tables_stmt_ns = 0,
         tables_stmt_cpu_ns = 0, send_each_ns = 0, send_shared_ns = 0;
  std::vector<expo::DescPtr> descs;
  for (int64_t k = 1; k <= gauges; ++k) {
    descs.push_back(expo::NewDesc(GaugeName(k), "h", {"instance", "uri", "schemaname", "relname"},
                                  expo::MetricType::kGauge));
  }
  int i = 0;
  for (auto _ : state) {
    // Each first in turn, so that neither gains from the other's traces on the server.
    Side& first = i % 2 == 0 ? rows : tables;
    Side& second = i % 2 == 0 ? tables : rows;
    if (!first.TimedScrape() || !second.TimedScrape()) {
      state.SkipWithError("scrape failed");
      return;
    }
    state.PauseTiming();
    rows.Stages();
    tables.Stages();
    bool ok = DriverPass(*db, tables_sql, 0, tables_stmt_ns, tables_stmt_cpu_ns);
    Kept kept;
    for (int depth = 0; depth < kDepths; ++depth) {
      ok = ok && DriverPass(*db, rows_sql, depth, pass_ns[depth], pass_cpu_ns[depth],
                            depth == kKeep ? &kept : nullptr);
    }
    SendPass(kept, descs, false, send_each_ns);
    SendPass(kept, descs, true, send_shared_ns);
    if (!ok) {
      state.SkipWithError("driver pass failed");
      return;
    }
    state.ResumeTiming();
    ++i;
  }
  if (rows.samples != want || tables.samples != kTableSamples * kTables) {
    state.SkipWithError("wrong sample count");
    return;
  }
  const double rs = static_cast<double>(rows.samples), ts = static_cast<double>(tables.samples);
  const double n = i;
  auto per = [](double total, double runs, double samples) { return total / runs / samples; };
  state.counters["collector_samples"] = rs;
  state.counters["tables_samples"] = ts;
  state.counters["collector_ns_per_sample"] = per(rows.wall_ns, rows.scrapes, rs);
  state.counters["tables_ns_per_sample"] = per(tables.wall_ns, tables.scrapes, ts);
  state.counters["ratio"] = state.counters["collector_ns_per_sample"].value /
                            state.counters["tables_ns_per_sample"].value;
  state.counters["collector_cpu_ns_per_sample"] = per(rows.cpu_ns, rows.scrapes, rs);
  state.counters["tables_cpu_ns_per_sample"] = per(tables.cpu_ns, tables.scrapes, ts);
  state.counters["cpu_ratio"] = state.counters["collector_cpu_ns_per_sample"].value /
                                state.counters["tables_cpu_ns_per_sample"].value;
  const char* stages[4] = {"read", "send", "finish", "encode"};
  for (int k = 0; k < 4; ++k) {
    state.counters[std::string("collector_") + stages[k]] = per(rows.stage_ns[k], rows.staged, rs);
    state.counters[std::string("tables_") + stages[k]] = per(tables.stage_ns[k], tables.staged, ts);
    state.counters[std::string("collector_") + stages[k] + "_cpu"] =
        per(rows.stage_cpu_ns[k], rows.staged, rs);
    state.counters[std::string("tables_") + stages[k] + "_cpu"] =
        per(tables.stage_cpu_ns[k], tables.staged, ts);
  }
  for (int k = 0; k < kDepths; ++k) {
    state.counters[std::string("collector_") + kDepthNames[k]] = per(pass_ns[k], n, rs);
    state.counters[std::string("collector_") + kDepthNames[k] + "_cpu"] =
        per(pass_cpu_ns[k], n, rs);
  }
  state.counters["send_each"] = per(send_each_ns, n, rs);
  state.counters["send_shared"] = per(send_shared_ns, n, rs);
  state.counters["tables_stmt"] = per(tables_stmt_ns, n, ts);
  state.counters["tables_stmt_cpu"] = per(tables_stmt_cpu_ns, n, ts);
}
// The rows and gauge columns of the collector: 100,000 rows of three, and the user tables' own
// shape (5,000 rows of 19) beside them.
BENCHMARK(BM_CollectorPerSample)
    ->Args({100000, 3})
    ->Args({kTables, static_cast<int64_t>(kTableSamples)})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
