// Reading every database of an instance, over 100 databases of 100 tables each (a primary key,
// one row, then an update, a look-up by key and a count each), made from one prepared database
// as its copies; the connected database holds none of them.
//   BM_PerDatabase     one gathering and text encoding, in-process, by an exporter that reads
//                      every database with at most 3 connections open (scrape_ms), each followed
//                      by the same scrape in stages (collect_ms, families_ms, encode_ms, as in
//                      BM_Scrape) and by the floor (floor_ms): the statements of one such scrape
//                      as the server logged them, grouped by the database they ran in, each group
//                      on a new connection to its database (log-in, every statement with all of
//                      its rows read, close) by the project's driver, the groups back to back.
//                      ratio is scrape_ms / floor_ms over the pairs. Then the same floor with each
//                      connection closed as the exporter closes those to other databases, once
//                      the server has let go of the session (floor_wait_ms; wait_ratio is
//                      scrape_ms over it). databases: those read beside the connected one;
//                      samples: those of one scrape; statements: the floor's.
//   BM_PerDatabaseRss  the real program reading every database (per_database: all): 20 scrapes
//                      over HTTP, then its peak memory (peak_mb) and mean scrape time (http_ms);
//                      then the same program connected to one database holding the same 10,000
//                      tables, reading it alone (single_peak_mb, single_http_ms). peak_ratio is
//                      peak_mb / single_peak_mb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rig/pg_cluster.h"
#include "rig/process.h"
#include "scrape_rig.h"

namespace {

using namespace bench_rig;

constexpr int kDatabases = 100;
constexpr int kTablesEach = 100;
// Holds kDatabases * kTablesEach tables for the program reading one database; connectable only
// while that program runs, so that reading every database passes it by.
constexpr const char* kOneDatabase = "bench_one";

std::string DatabaseName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "bench_db%03d", i);
  return name;
}

// The same cluster settings as the other scrape benchmarks, the database of each logged
// statement in its line prefix.
rig::PgCluster* PerDatabaseCluster() {
  static std::unique_ptr<rig::PgCluster> cluster = [] {
    rig::PgOptions o = BenchOptions();
    for (std::string& line : o.conf) {
      if (line.rfind("log_line_prefix", 0) == 0) line = "log_line_prefix = '@@@%a@@@%d@@@ '";
    }
    return rig::PgCluster::Start(o);
  }();
  return cluster.get();
}

// An update, a look-up by key and a count on each of bench_t<from> .. bench_t<to - 1> in `db`,
// 500 tables to a transaction; what a session did reaches the statistics when it ends.
void Activity(rig::PgCluster& c, const std::string& db, int from, int to) {
  for (; from < to; from += 500) {
    const int upto = std::min(to, from + 500);
    c.Psql("DO $$ DECLARE n bigint; BEGIN FOR i IN " + std::to_string(from) + " .. " +
               std::to_string(upto - 1) +
               " LOOP PERFORM set_config('enable_seqscan', 'off', true); "
               "EXECUTE format('UPDATE %I SET v = ''y'' WHERE id = 1', 'bench_t' || i); "
               "EXECUTE format('SELECT count(*) FROM %I WHERE id = 1', 'bench_t' || i) INTO n; "
               "PERFORM set_config('enable_seqscan', 'on', true); "
               "EXECUTE format('SELECT count(*) FROM %I', 'bench_t' || i) INTO n; END LOOP; "
               "END $$",
           db);
  }
}

// The cluster with kDatabases databases bench_db000 .. of kTablesEach tables each, copies of
// bench_tpl (a template: never read); null when it does not start.
rig::PgCluster* Instance() {
  static rig::PgCluster* made = []() -> rig::PgCluster* {
    rig::PgCluster* c = PerDatabaseCluster();
    if (!c) return nullptr;
    c->Psql("CREATE DATABASE bench_tpl");
    CreateTables(*c, 0, kTablesEach, "bench_tpl");
    c->Psql("ANALYZE", "bench_tpl");
    for (int i = 0; i < kDatabases; ++i) {
      c->Psql("CREATE DATABASE " + DatabaseName(i) + " TEMPLATE bench_tpl");
    }
    c->Psql("ALTER DATABASE bench_tpl IS_TEMPLATE true");
    for (int i = 0; i < kDatabases; ++i) Activity(*c, DatabaseName(i), 0, kTablesEach);
    return c;
  }();
  return made;
}

// kOneDatabase with as many tables as all the copies together, made once, left not connectable.
bool EnsureOneDatabase(rig::PgCluster& c) {
  static const bool made = [&c] {
    c.Psql(std::string("CREATE DATABASE ") + kOneDatabase);
    CreateTables(c, 0, kDatabases * kTablesEach, kOneDatabase);
    c.Psql("ANALYZE", kOneDatabase);
    Activity(c, kOneDatabase, 0, kDatabases * kTablesEach);
    c.Psql(std::string("ALTER DATABASE ") + kOneDatabase + " ALLOW_CONNECTIONS false");
    return true;
  }();
  return made;
}

// The logged statements of one database, in the order they ran.
struct Group {
  std::string database;
  std::vector<std::string> statements;
};

std::vector<Group> ByDatabase(const std::vector<Logged>& logged) {
  std::vector<Group> groups;
  for (const Logged& l : logged) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.database == l.prefix; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{l.prefix, {}});
    it->statements.push_back(l.sql);
  }
  return groups;
}

// Milliseconds of the groups run back to back, each on a new connection to its database: log-in,
// every statement with all its rows read, close; with `wait_for_server`, closed as the exporter
// closes its connections to other databases, once the server has let go of the session. A
// negative value when a statement failed (told in `error`).
double FloorMs(rig::PgCluster& c, const std::vector<Group>& groups, bool wait_for_server,
               std::string& error) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const Group& g : groups) {
    auto opened = velmora::DB::Open(
        "velmora", c.Dsn("postgres", "", g.database) + " application_name=vx_floor");
    if (!opened.ok()) {
      error = opened.error().message;
      return -1;
    }
    auto db = (*opened)->WithDeadline(base::Deadline::After(std::chrono::seconds(60)));
    if (wait_for_server) {
      db = db->Pinned();
      db->DiscardPinned();
    }
    for (const std::string& sql : g.statements) {
      auto rows = db->Query(sql);
      if (!rows.ok()) {
        error = g.database + ": " + rows.error().message;
        return -1;
      }
      while (rows->Next()) {
      }
      if (auto st = rows->CloseWithStatus(); !st.ok()) {
        error = g.database + ": " + st.error().message;
        return -1;
      }
    }
  }  // each group's handles go, and its connection is closed, before the next group
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<velmora::DB> CappedDB(rig::PgCluster& c) {
  auto db = OpenDB(c);
  if (db) db->SetMaxOpenConns(3);  // the program's default
  return db;
}

void BM_PerDatabase(benchmark::State& state) {
  rig::PgCluster* c = Instance();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  // A warm scrape, as the measured ones are: the first one of an exporter also learns what the
  // server has.
  std::unique_ptr<Service> captured;
  auto logged = StatementsLoggedBy(
      *c, [&] { captured->Scrape(); },
      [&] {
        captured = std::make_unique<Service>(CappedDB(*c), metrics::DatabaseChoice{});
        captured->Scrape();
      });
  captured.reset();
  if (logged.empty()) {
    state.SkipWithError("no statements captured");
    return;
  }
  if (std::any_of(logged.begin(), logged.end(), [](const Logged& l) { return l.bound; })) {
    state.SkipWithError("a statement with parameters was captured: the floor cannot replay it");
    return;
  }
  const std::vector<Group> groups = ByDatabase(logged);

  Service s(CappedDB(*c), metrics::DatabaseChoice{});
  s.Scrape();  // warm the pool and the server's caches
  std::string error;
  if (FloorMs(*c, groups, false, error) < 0) {  // and the floor's first log-ins
    state.SkipWithError(("the floor failed: " + error).c_str());
    return;
  }
  size_t samples = 0;
  double scrape_ms = 0, floor_ms = 0, floor_wait_ms = 0, stage_ms[4] = {0, 0, 0, 0};
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.Scrape());
    scrape_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Right after each scrape, under the same load, outside the framework's timing.
    state.PauseTiming();
    samples = s.Stages(stage_ms);
    const double f = FloorMs(*c, groups, false, error);
    const double w = f < 0 ? f : FloorMs(*c, groups, true, error);
    state.ResumeTiming();
    if (w < 0) {
      state.SkipWithError(("the floor failed: " + error).c_str());
      return;
    }
    floor_ms += f;
    floor_wait_ms += w;
    ++runs;
  }
  const double n = static_cast<double>(runs);
  state.counters["scrape_ms"] = scrape_ms / n;
  state.counters["collect_ms"] = stage_ms[0] / n;
  state.counters["collect_cpu_ms"] = stage_ms[3] / n;
  state.counters["families_ms"] = stage_ms[1] / n;
  state.counters["encode_ms"] = stage_ms[2] / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = scrape_ms / floor_ms;
  state.counters["floor_wait_ms"] = floor_wait_ms / n;
  state.counters["wait_ratio"] = scrape_ms / floor_wait_ms;
  state.counters["databases"] = static_cast<double>(groups.size() - 1);
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["statements"] = static_cast<double>(logged.size());
}
BENCHMARK(BM_PerDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The real program connected to `dbname` with `extra_yaml`: 20 scrapes, then its peak memory and
// the mean scrape time; the first reply's body in `body`. False when it failed.
bool ScrapedPeak(rig::PgCluster& c, const std::string& extra_yaml, const std::string& dbname,
                 double& peak_mb, double& http_ms, std::string& body) {
  Program program(c, ProgramPath(), extra_yaml, nullptr, {}, dbname);
  if (!program.ready) return false;
  constexpr int kScrapes = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kScrapes; ++i) {
    auto r = rig::HttpGet(program.port, "/metrics");
    if (r.status != 200) return false;
    if (i == 0) body = std::move(r.body);
  }
  http_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      kScrapes;
  peak_mb = RssMb(program.proc->pid(), "VmHWM:");
  return true;
}

// Whether a sample of the user tables in the text `body` holds `text`.
bool TableSampleWith(const std::string& body, const std::string& text) {
  const std::string family = "pg_stat_user_tables_n_tup_upd_total{";
  for (size_t at = body.find(family); at != std::string::npos; at = body.find(family, at + 1)) {
    const size_t eol = body.find('\n', at);
    if (body.substr(at, eol - at).find(text) != std::string::npos) return true;
  }
  return false;
}

void BM_PerDatabaseRss(benchmark::State& state) {
  rig::PgCluster* c = Instance();
  if (!c || !EnsureOneDatabase(*c)) {
    state.SkipWithError("no cluster");
    return;
  }
  const std::string one = kOneDatabase;
  for (auto _ : state) {
    double peak = 0, http = 0, single_peak = 0, single_http = 0;
    std::string body;
    if (!ScrapedPeak(*c, "per_database: all\n", "postgres", peak, http, body)) {
      state.SkipWithError("the program reading every database failed");
      return;
    }
    if (!TableSampleWith(body, "database=\"" + DatabaseName(kDatabases - 1) + "\"")) {
      state.SkipWithError("per_database: all did not make the program read every database");
      return;
    }
    c->Psql("ALTER DATABASE " + one + " ALLOW_CONNECTIONS true");
    const bool ok = ScrapedPeak(*c, "", one, single_peak, single_http, body);
    c->Psql("ALTER DATABASE " + one + " ALLOW_CONNECTIONS false");
    if (!ok || !TableSampleWith(body, "bench_t" + std::to_string(kDatabases * kTablesEach - 1))) {
      state.SkipWithError("the program reading one database failed");
      return;
    }
    state.counters["peak_mb"] = peak;
    state.counters["http_ms"] = http;
    state.counters["single_peak_mb"] = single_peak;
    state.counters["single_http_ms"] = single_http;
    state.counters["peak_ratio"] = peak / single_peak;
  }
}
BENCHMARK(BM_PerDatabaseRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
