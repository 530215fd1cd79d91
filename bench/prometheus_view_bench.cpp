// Scrapes as Prometheus sees them, beside their SQL floor, at 1,000 and 10,000 tables.
// BM_PrometheusView/N runs interleaved rounds of: the floor (the statements of one scrape, taken
// from the server's statement log, run by pgbench on a warmed connection), a scrape over a
// kept-alive HTTP connection read into a buffer kept between scrapes (as Prometheus reads), and
// the same with gzip accepted. With VX_BASELINE_PROGRAM naming another build of the program (see
// bench/baseline_program), that program is scraped in the same rounds (counters prefixed base_).
//   floor_ms, http_ms, gzip_ms       medians of the rounds; http_ratio and gzip_ratio over the
//                                    floor, round by round, then the median
//   http_mean_ratio                  mean scrape time over the mean floor
//   db_floor_cpu_ms, db_scrape_cpu_ms  the database's CPU time in one pass of the statements,
//                                    by pgbench and by the program, from log_statement_stats
//   cpu_us_per_sample                the program's CPU time per sample of a plain scrape, the
//                                    median of the rounds (a round the host stole time from
//                                    counts once, not in proportion); cpu_us_per_sample_mean
//                                    the mean over all of them
//   peak_mb, steady_mb               the program's peak memory (VmHWM) and its resident memory
//                                    a few seconds after four concurrent scrapers (two with
//                                    gzip) stopped
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scrape_client.h"
#include "scrape_rig.h"

namespace {

using namespace bench_rig;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Nanoseconds the process's threads ran, from each thread's schedstat (finer than clock ticks).
double CpuNs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns;
}

size_t SampleLines(std::string_view text) {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    if (eol > pos && text[pos] != '#') ++n;
    pos = eol + 1;
  }
  return n;
}

// One program scraped over two kept-alive connections, one of them accepting gzip.
struct Scraped {
  Scraped(rig::PgCluster& c, const std::string& path, std::string app)
      : app_name(std::move(app)), program(c, path, "", nullptr, {{"PGAPPNAME", app_name}}) {}
  std::string app_name;
  Program program;
  std::unique_ptr<ScrapeClient> plain, gzip;
  std::vector<double> http_ms, gzip_ms, http_ratio, gzip_ratio, cpu_ns;
  size_t samples = 0;

  void ForgetCounts() {
    http_ms.clear();
    gzip_ms.clear();
    http_ratio.clear();
    gzip_ratio.clear();
    cpu_ns.clear();
  }

  bool Connect() {
    plain = ScrapeClient::Connect(program.port);
    gzip = ScrapeClient::Connect(program.port);
    return plain && gzip;
  }
  static bool Get(ScrapeClient& conn, bool gzip) {
    return conn.Get(gzip, std::chrono::seconds(60));
  }
  bool Round(double floor) {
    const double cpu0 = CpuNs(program.proc->pid());
    auto t0 = Clock::now();
    const bool r = Get(*plain, false);
    const double ms = Ms(t0);
    const double cpu = CpuNs(program.proc->pid()) - cpu0;
    t0 = Clock::now();
    const bool z = Get(*gzip, true);
    const double zms = Ms(t0);
    if (!r || !z) return false;
    samples = SampleLines(plain->body());
    cpu_ns.push_back(cpu);
    http_ms.push_back(ms);
    gzip_ms.push_back(zms);
    http_ratio.push_back(ms / floor);
    gzip_ratio.push_back(zms / floor);
    return true;
  }
  // Four scrapers at once, each over its own connection, `n` scrapes each.
  bool FourScrapers(int n) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto conn = ScrapeClient::Connect(program.port);
        for (int k = 0; conn && k < n; ++k) {
          if (!Get(*conn, i % 2 == 1)) ok = false;
        }
        if (!conn) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    return ok;
  }
};

// The database CPU of each statement logged by log_statement_stats, in order, per application.
std::map<std::string, std::vector<double>> StatementCpuMs(const std::string& log, size_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::map<std::string, std::vector<double>> out;
  std::string line, app;
  while (std::getline(in, line)) {
    if (line.rfind("@@@", 0) == 0 && line.find("STATISTICS") != std::string::npos) {
      app = line.substr(3, line.find("@@@", 3) - 3);
      continue;
    }
    const auto at = line.find(" s user, ");
    if (app.empty() || at == std::string::npos) continue;
    double user = 0, sys = 0;
    const auto num = line.find_last_of("!\t ", at - 1) + 1;
    if (std::sscanf(line.c_str() + num, "%lf s user, %lf s system", &user, &sys) == 2) {
      out[app].push_back((user + sys) * 1e3);
    }
    app.clear();  // the next line holds the session's totals
  }
  return out;
}

double Sum(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) s += v[i];
  return s;
}

bool SetStatementStats(rig::PgCluster& c, bool on) {
  c.Psql(std::string("ALTER SYSTEM SET log_statement_stats = ") + (on ? "on" : "off"));
  c.Psql("SELECT pg_reload_conf()");
  return rig::Process::WaitFor(
      [&] { return c.Psql("SHOW log_statement_stats") == (on ? "on" : "off"); },
      std::chrono::seconds(20));
}

void BM_PrometheusView(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  EnsureTables(*c, static_cast<int>(state.range(0)));
  const std::string script = CaptureStatements(*c);
  if (script.empty()) {
    state.SkipWithError("no statements captured");
    return;
  }
  rig::TempDir dir;
  const std::string script_path = dir.Write("scrape.sql", script);
  std::vector<std::unique_ptr<Scraped>> programs;
  programs.push_back(std::make_unique<Scraped>(*c, ProgramPath(), "vx_now"));
  if (const char* base = std::getenv("VX_BASELINE_PROGRAM"); base && *base) {
    programs.push_back(std::make_unique<Scraped>(*c, base, "vx_base"));
  }
  for (auto& p : programs) {
    // The first scrape warms the pool and the server's caches; it does not count.
    if (!p->program.ready || !p->Connect() || !p->Round(1)) {
      state.SkipWithError("program did not serve");
      return;
    }
    p->ForgetCounts();
  }
  // Enough rounds that the medians hold still on a shared host, whose noise moves single
  // scrapes by several per cent.
  const int rounds = state.range(0) >= 10000 ? 12 : 40;
  std::vector<double> floors;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      const double floor = FloorMs(*c, script_path, 1);
      if (floor <= 0) {
        state.SkipWithError("pgbench failed");
        return;
      }
      floors.push_back(floor);
      // Each program first after the floor in turn: neither gains from the cluster's state.
      for (size_t k = 0; k < programs.size(); ++k) {
        auto& p = programs[(k + static_cast<size_t>(i)) % programs.size()];
        if (!p->Round(floor)) {
          state.SkipWithError("scrape failed");
          return;
        }
      }
    }
  }
  // The database's CPU per pass, with every statement's resource use logged.
  const std::string log = c->data_dir() + "/log/bench.log";
  constexpr size_t kCpuPasses = 3;
  if (!SetStatementStats(*c, true)) {
    state.SkipWithError("log_statement_stats not taken");
    return;
  }
  const size_t from = std::filesystem::file_size(log);
  for (size_t i = 0; i < kCpuPasses; ++i) {
    FloorMs(*c, script_path, 1);
    for (auto& p : programs) Scraped::Get(*p->plain, false);
  }
  SetStatementStats(*c, false);
  auto db_cpu = StatementCpuMs(log, from);
  // Each pgbench run is a cold pass and a warm one; the warm one counts, as in the floor.
  const size_t statements = static_cast<size_t>(std::count(script.begin(), script.end(), ';'));
  double floor_cpu = 0;
  for (size_t i = 0; i < kCpuPasses; ++i) {
    floor_cpu += Sum(db_cpu["pgbench"], (2 * i + 1) * statements, (2 * i + 2) * statements);
  }
  for (auto& p : programs) {
    if (!p->FourScrapers(3)) {
      state.SkipWithError("concurrent scrapes failed");
      return;
    }
  }
  std::this_thread::sleep_for(
      std::chrono::seconds(4));  // past the idle time before memory is handed back
  state.counters["floor_ms"] = Median(floors);
  state.counters["db_floor_cpu_ms"] = floor_cpu / kCpuPasses;
  for (auto& p : programs) {
    const std::string pre = p->app_name == "vx_now" ? "" : "base_";
    const pid_t pid = p->program.proc->pid();
    state.counters[pre + "http_ms"] = Median(p->http_ms);
    state.counters[pre + "gzip_ms"] = Median(p->gzip_ms);
    state.counters[pre + "http_ratio"] = Median(p->http_ratio);
    state.counters[pre + "gzip_ratio"] = Median(p->gzip_ratio);
    state.counters[pre + "http_mean_ratio"] = Mean(p->http_ms) / Mean(floors);
    const auto& mine = db_cpu[p->app_name];
    state.counters[pre + "db_scrape_cpu_ms"] = Sum(mine, 0, mine.size()) / kCpuPasses;
    const double per_sample = 1e3 * static_cast<double>(std::max<size_t>(p->samples, 1));
    state.counters[pre + "cpu_us_per_sample"] = Median(p->cpu_ns) / per_sample;
    state.counters[pre + "cpu_us_per_sample_mean"] = Mean(p->cpu_ns) / per_sample;
    state.counters[pre + "peak_mb"] = RssMb(pid, "VmHWM:");
    state.counters[pre + "steady_mb"] = RssMb(pid);
  }
  state.counters["samples"] = static_cast<double>(programs[0]->samples);
}
BENCHMARK(BM_PrometheusView)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
