// Whole scrapes beside their SQL floor. The floor is the statements a scrape sends, taken from the
// server's own statement log of one scrape, run back to back over one connection by pgbench
// (-n -f) in the same run. At 1,000 and 10,000 tables:
//   BM_Scrape/N      one gathering and text encoding of all nine areas, in-process (scrape_ms),
//                    each followed by one pgbench run of the statements (floor_ms) and by the
//                    same scrape in stages (collect_ms: the nine areas; families_ms: checking and
//                    sorting; encode_ms: text; collect_cpu_ms: this process's own CPU time in the
//                    nine areas); ratio is scrape_ms / floor_ms over the pairs.
//                    Each scrape is also run the way the service runs it, with a deadline and
//                    through the shared gathering (shared_ms); shared_ratio is shared_ms over
//                    scrape_ms, pair by pair: the cost of the deadline and sharing machinery.
//   BM_ProgramRss/N  the real program over HTTP: 100 scrapes, then its resident memory
//                    (rss_mb), its peak (peak_mb) and the mean HTTP scrape time (http_ms); then
//                    20 scrapes with gzip accepted, as Prometheus asks (gzip_ms).
//   BM_ConcurrentScrapers/N  four scrapers at once against the real program for a while:
//                    scrapes per second (per_s) and the program's peak memory (peak_mb). With
//                    VX_BASELINE_PROGRAM naming another build of the program (see
//                    bench/baseline_program), the same against it, in the same run
//                    (baseline_per_s, baseline_peak_mb).
//   BM_ScrapeBesideIdleFlood/N  the real program's scrapes with and without 10,000 idle
//                    connections beside them (flood_ratio) and its threads meanwhile.
//   BM_HttpsScrape/N the real program scraped as Prometheus scrapes (one kept-alive connection,
//                    gzip accepted), in alternation: plain HTTP (plain_ms) and HTTPS with basic
//                    authentication against a bcrypt hash of cost 10 (https_ms); https_ratio is
//                    https_ms over plain_ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "expo/encode.h"
#include "expo/handler.h"
#include "expo/registry.h"
#include "expo/shared_gather.h"
#include "exporter/registry.h"
#include "metrics/velmora_exporter.h"
#include "rig/idle_flood.h"
#include "rig/pg_cluster.h"
#include "rig/pg_tls.h"
#include "rig/process.h"
#include "scrape_rig.h"
#include "src/server/bcrypt_hash.h"
#include "src/server/raw_client.h"
#include "src/server/tls_client.h"

namespace {

using namespace bench_rig;

void BM_Scrape(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  EnsureTables(*c, static_cast<int>(state.range(0)));
  std::string script = CaptureStatements(*c);
  if (script.empty()) {
    state.SkipWithError("no statements captured");
    return;
  }
  Service s(OpenDB(*c));
  s.Scrape();  // warm the pool and the server's caches
  rig::TempDir dir;
  std::string script_path = dir.Write("scrape.sql", script);
  size_t bytes = 0, samples = 0;
  double scrape_ms = 0, floor_ms = 0, shared_ms = 0, stage_ms[4] = {0, 0, 0, 0};
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = s.Scrape();
    scrape_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Right after each scrape, under the same load: the scrape in stages and one pgbench run of
    // the statements. Both outside the framework's timing.
    state.PauseTiming();
    auto t1 = std::chrono::steady_clock::now();
    s.ScrapeShared();
    shared_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    samples = s.Stages(stage_ms);
    double f = FloorMs(*c, script_path, 1);  // one warm-up run, one counted
    state.ResumeTiming();
    if (f <= 0) {
      state.SkipWithError("pgbench failed");
      return;
    }
    floor_ms += f;
    ++runs;
  }
  const double n = static_cast<double>(runs);
  state.counters["scrape_ms"] = scrape_ms / n;
  state.counters["collect_cpu_ms"] = stage_ms[3] / n;
  state.counters["collect_ms"] = stage_ms[0] / n;
  state.counters["families_ms"] = stage_ms[1] / n;
  state.counters["encode_ms"] = stage_ms[2] / n;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["ratio"] = scrape_ms / floor_ms;
  state.counters["shared_ms"] = shared_ms / n;
  state.counters["shared_ratio"] = shared_ms / scrape_ms;
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024;
  state.counters["statements"] = static_cast<double>(std::count(script.begin(), script.end(), ';'));
}
BENCHMARK(BM_Scrape)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_ProgramRss(benchmark::State& state) {
  auto started = StartProgram(state);
  if (!started) return;
  Program& program = *started;
  const int port = program.port;
  rig::Process& p = *program.proc;
  // Plain scrapes, then scrapes as Prometheus sends them (gzip accepted).
  double http_ms = 0, gzip_ms = 0, rss = 0;
  for (auto _ : state) {
    for (const bool gzip : {false, true}) {
      std::map<std::string, std::string> headers;
      if (gzip) headers["Accept-Encoding"] = "gzip";
      const int n = gzip ? 20 : 100;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        auto r = rig::HttpGet(port, "/metrics", headers);
        if (r.status != 200) {
          state.SkipWithError("scrape failed");
          return;
        }
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
          n;
      (gzip ? gzip_ms : http_ms) = ms;
      if (!gzip) rss = RssMb(p.pid());
    }
  }
  state.counters["gzip_ms"] = gzip_ms;
  state.counters["rss_mb"] = rss;
  state.counters["peak_mb"] = RssMb(p.pid(), "VmHWM:");
  state.counters["http_ms"] = http_ms;
}
BENCHMARK(BM_ProgramRss)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// Scrapes of the real program with and without 10,000 idle connections held open beside them,
// in alternating rounds: flood_ratio is the mean scrape time beside the flood over the mean
// without it; threads is the program's thread count during the flood.
void BM_ScrapeBesideIdleFlood(benchmark::State& state) {
  if (!rig::RaiseDescriptorLimitTo(10300)) {
    state.SkipWithError("the descriptor limit does not allow 10,000 connections");
    return;
  }
  auto started = StartProgram(state);
  if (!started) return;
  Program& program = *started;
  auto scrapes = [&](int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (rig::HttpGet(program.port, "/metrics").status != 200) return -1.0;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
               .count() /
           n;
  };
  double plain_ms = 0, flood_ms = 0;
  size_t threads = 0;
  int rounds = 0;
  for (auto _ : state) {
    const double plain = scrapes(5);
    rig::IdleFlood flood(program.port, 10000);
    const double flooded = scrapes(5);
    threads = std::max<size_t>(
        threads, std::distance(std::filesystem::directory_iterator(
                                   "/proc/" + std::to_string(program.proc->pid()) + "/task"),
                               std::filesystem::directory_iterator{}));
    if (plain < 0 || flooded < 0) {
      state.SkipWithError("scrape failed");
      return;
    }
    plain_ms += plain;
    flood_ms += flooded;
    ++rounds;
  }
  state.counters["plain_ms"] = plain_ms / rounds;
  state.counters["flood_ms"] = flood_ms / rounds;
  state.counters["flood_ratio"] = flood_ms / plain_ms;
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ScrapeBesideIdleFlood)->Arg(1000)->Iterations(3)->Unit(benchmark::kSecond);

void BM_HttpsScrape(benchmark::State& state) {
  auto started = StartProgram(state);
  if (!started) return;
  rig::TempDir certs;
  const std::string ca = certs.File("ca.crt");
  if (!rig::MakeCa(certs.path(), "ca") ||
      !rig::MakeCertWithSan(ca, certs.File("ca.key"), "bench", "IP:127.0.0.1", certs.path(),
                            "server")) {
    state.SkipWithError("no certificates");
    return;
  }
  const std::string web =
      certs.Write("web.yml", "tls_server_config:\n  cert_file: " + certs.File("server.crt") +
                                 "\n  key_file: " + certs.File("server.key") +
                                 "\nbasic_auth_users:\n  prometheus: " +
                                 testing_auth::BcryptHash("scrape-pw", "$2b$", 10) + "\n");
  testing_tls::ClientOptions trust;
  trust.ca_file = ca;
  Program https(*Cluster(), ProgramPath(), "web:\n  config_file: " + web + "\n",
                [&](int p) { return testing_tls::Get(p, trust, "/favicon.ico").has_value(); });
  if (!https.ready) {
    state.SkipWithError("the HTTPS program did not start");
    return;
  }
  auto plain = testing_http::RawConn::Connect(started->port);
  auto tls = testing_tls::TlsConn::Connect(https.port, trust);
  if (!plain || !tls) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string accept = "Accept-Encoding: gzip\r\n";
  const std::map<std::string, std::string> auth = {
      {"Accept-Encoding", "gzip"},
      {"Authorization", testing_auth::BasicHeader("prometheus", "scrape-pw")}};
  auto plain_scrape = [&] {
    return plain->Send(testing_http::Get("/metrics", accept)) &&
           plain->Read(std::chrono::seconds(60)).value_or(testing_http::Reply{}).status == 200;
  };
  auto https_scrape = [&] {
    return tls->Get("/metrics", auth).value_or(testing_tls::Reply{}).status == 200;
  };
  auto timed = [](auto&& scrape, double& total) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = scrape();
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok;
  };
  double warm = 0;
  for (int i = 0; i < 3; ++i) {
    if (!timed(plain_scrape, warm) || !timed(https_scrape, warm)) {
      state.SkipWithError("scrape failed");
      return;
    }
  }
  double plain_ms = 0, https_ms = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i, ++n) {
      // Alternating, and each first in turn, so that neither gains from the cluster's state.
      const bool ok = i % 2 == 0 ? timed(plain_scrape, plain_ms) && timed(https_scrape, https_ms)
                                 : timed(https_scrape, https_ms) && timed(plain_scrape, plain_ms);
      if (!ok) {
        state.SkipWithError("scrape failed");
        return;
      }
    }
  }
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["https_ms"] = https_ms / n;
  state.counters["https_ratio"] = https_ms / plain_ms;
}
BENCHMARK(BM_HttpsScrape)->Arg(1000)->Iterations(3)->Unit(benchmark::kSecond);

// Starts `program` on the cluster and runs four scrapers against it for `seconds`; the scrapes
// per second and the program's peak memory.
struct Throughput {
  double per_s = 0;
  double peak_mb = 0;
  bool ok = false;
};
Throughput FourScrapers(rig::PgCluster& c, const std::string& path, double seconds) {
  Program program(c, path);
  Throughput out;
  if (!program.ready) return out;
  const int port = program.port;
  rig::HttpGet(port, "/metrics");  // warm the pool and the server's caches
  std::atomic<int> scrapes{0};
  std::atomic<bool> failed{false};
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.emplace_back([&] {
      std::map<std::string, std::string> h = {{"X-Prometheus-Scrape-Timeout-Seconds", "60"}};
      while (std::chrono::steady_clock::now() < until) {
        if (rig::HttpGet(port, "/metrics", h).status != 200) failed = true;
        ++scrapes;
      }
    });
  }
  for (auto& t : scrapers) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.per_s = scrapes.load() / took;
  out.peak_mb = RssMb(program.proc->pid(), "VmHWM:");
  out.ok = !failed.load();
  return out;
}

void BM_ConcurrentScrapers(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  EnsureTables(*c, static_cast<int>(state.range(0)));
  const char* baseline = std::getenv("VX_BASELINE_PROGRAM");
  for (auto _ : state) {
    auto now = FourScrapers(*c, ProgramPath(), 20);
    if (!now.ok) {
      state.SkipWithError("scrapes failed");
      return;
    }
    state.counters["per_s"] = now.per_s;
    state.counters["peak_mb"] = now.peak_mb;
    if (baseline != nullptr && *baseline != '\0') {
      auto then = FourScrapers(*c, baseline, 20);
      state.counters["baseline_per_s"] = then.per_s;
      state.counters["baseline_peak_mb"] = then.peak_mb;
      state.counters["speedup"] = then.per_s > 0 ? now.per_s / then.per_s : 0;
    }
  }
}
BENCHMARK(BM_ConcurrentScrapers)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
