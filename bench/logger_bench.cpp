// Cost of log lines: a debug line into the rotated file (the common case in the configured
// stage), the same line filtered out by the level, and the console key=value form.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "logger/logger.h"
#include "logger/logger_testing.h"
#include "rig/process.h"

namespace {

using Clock = std::chrono::system_clock;

struct Quiet {
  Quiet() { logger::testing::Reset(std::fopen("/dev/null", "w"), stdout, false, Clock::now()); }
};

void BM_DebugLineToRotatedFile(benchmark::State& state) {
  static rig::TempDir* dir = nullptr;
  if (state.thread_index() == 0) {
    dir = new rig::TempDir;
    Quiet q;
    // The default limits: 10 MB files, a week; rotations happen along the way.
    logger::Init(
        logger::NewFileRotator(dir->File("bench.log"), 10'000'000, std::chrono::hours(168)),
        "debug");
  }
  for (auto _ : state) {
    LOG_DEBUG("Starting {} collection", "pg_stat_bgwriter");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Quiet q;
    delete dir;
  }
}
BENCHMARK(BM_DebugLineToRotatedFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_DebugLineFilteredOut(benchmark::State& state) {
  rig::TempDir dir;
  Quiet q;
  logger::Init(logger::NewFileRotator(dir.File("bench.log"), 10'000'000, std::chrono::hours(168)),
               "info");
  for (auto _ : state) {
    LOG_DEBUG("Starting {} collection", "pg_stat_bgwriter");
  }
  state.SetItemsProcessed(state.iterations());
  Quiet q2;
}
BENCHMARK(BM_DebugLineFilteredOut);

void BM_KeyValueLineToConsole(benchmark::State& state) {
  Quiet q;
  logger::InitDefaultLog();
  for (auto _ : state) {
    LOG_INFO("Loaded config file from: {}", "/etc/exporter/velmora-exporter.yaml");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyValueLineToConsole);

}  // namespace

BENCHMARK_MAIN();
