// The log-in of a new connection against a throwaway PostgreSQL 15 cluster, by method: SCRAM-
// SHA-256 with the server's 4,096 iterations derived anew, SCRAM with the salted password kept
// from an earlier log-in, and md5. Each iteration dials, logs in and terminates; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "rig/pg_cluster.h"
#include "velmora/conn.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/dial.h"
#include "velmora/salted_password_cache.h"

namespace {

// Started on the first call and then shared, so the methods are compared on the same server. A
// failed start leaves null, which later calls return without trying again.
rig::PgCluster* Cluster() {
  static std::unique_ptr<rig::PgCluster> cluster = [] {
    rig::PgOptions o;
    // PostgreSQL takes the first pg_hba line that matches, so this role's line must come before
    // any broader one.
    o.hba_first = {"host all vx_h_bench_scram 127.0.0.1/32 scram-sha-256"};
    auto c = rig::PgCluster::Start(o);
    // PostgreSQL 15 stores SCRAM keys with 4,096 iterations.
    if (c) {
      // Both statements go in one call because SET lasts only for its session, and CREATE ROLE
      // hashes the password by the setting in force there.
      c->Psql(
          "SET password_encryption = 'scram-sha-256';"
          "CREATE ROLE vx_h_bench_scram LOGIN PASSWORD 'bench-secret'");
    }
    return c;
  }();
  return cluster.get();
}

// The values index g_seconds and g_runs, and main reads those slots as 0, 1 and 2, so the order
// here must match.
enum class Method { kScramDerived, kScramKept, kMd5 };
double g_seconds[3] = {0, 0, 0};
int64_t g_runs[3] = {0, 0, 0};

void BM_LogIn(benchmark::State& state, Method method) {
  auto* c = Cluster();
  if (!c) {
    state.SkipWithError("no cluster");
    return;
  }
  const bool md5 = method == Method::kMd5;
  // Without TLS, no handshake is added to the timed log-in.
  auto cfg =
      velmora::ParseConfig(md5 ? c->Dsn("vx_md5", "md5-secret") + " sslmode=disable"
                               : c->Dsn("vx_h_bench_scram", "bench-secret") + " sslmode=disable");
  if (!cfg.ok()) {
    state.SkipWithError(cfg.error().message.c_str());
    return;
  }
  velmora::SaltedPasswordCache kept(velmora::SaltedPasswordCache::kDefaultCapacity);
  // With a capacity of zero no salted password is kept, so each SCRAM log-in derives it again.
  velmora::SaltedPasswordCache none(0);
  velmora::LoginParams params = (*cfg)->MakeLoginParams();
  params.salted_passwords = method == Method::kScramKept ? &kept : &none;
  // A reference into cfg, which has to outlive it. Only this first attempt is dialed, with no
  // fallback to others.
  const velmora::Attempt& attempt = (*cfg)->attempts.front();
  auto once = [&]() -> bool {
    auto stream = velmora::Dial(attempt, 0, base::Deadline::After(std::chrono::seconds(10)));
    if (!stream.ok()) return false;
    auto conn = velmora::Conn::LogIn(std::move(*stream), params);
    if (!conn.ok()) return false;
    (*conn)->Close();
    return true;
  };
  // Runs ahead of the timed loop, as the cache is new on each call of this function: otherwise the
  // first kept iteration would include a derivation.
  if (!once()) {  // also fills the kept salted password
    state.SkipWithError("cannot log in");
    return;
  }
  const int i = static_cast<int>(method);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("log-in failed");
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    // Added only after a successful log-in, so sum and count stay in step.
    g_seconds[i] += secs;
    ++g_runs[i];
  }
}
BENCHMARK_CAPTURE(BM_LogIn, scram_derived, Method::kScramDerived)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_LogIn, scram_kept, Method::kScramKept)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_LogIn, md5, Method::kMd5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave a method without runs; the line is then left out rather than
  // dividing by zero.
  if (g_runs[0] > 0 && g_runs[1] > 0 && g_runs[2] > 0) {
    double derived = g_seconds[0] / g_runs[0], kept = g_seconds[1] / g_runs[1],
           md5 = g_seconds[2] / g_runs[2];
    std::printf(
        "log-in: SCRAM derived %.3f ms, SCRAM kept %.3f ms, md5 %.3f ms; derived/kept %.2f, "
        "kept/md5 %.2f, derived/md5 %.2f\n",
        derived * 1e3, kept * 1e3, md5 * 1e3, derived / kept, kept / md5, derived / md5);
  }
  return 0;
}
