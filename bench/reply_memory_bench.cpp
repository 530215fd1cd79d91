// The real program's memory under clients that never take their replies, at 2,000 tables:
//   BM_RepliesInFlight/N  after a few scrapes and `return_memory_after` without one, the resident
//                    memory (base_mb); then 100 HTTP/1.0 scrapes whose clients leave at once, and
//                    4 rounds of 100 concurrent clients that read nothing until the program drops
//                    them at the stall time; then, once `return_memory_after` has passed without a
//                    scrape, the resident memory again (after_mb, rss_ratio = after_mb / base_mb)
//                    and the peak over the baseline counted in replies (peak_replies, against a
//                    reply of reply_mb).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scrape_rig.h"
#include "src/server/raw_client.h"

namespace {

using namespace bench_rig;
using namespace std::chrono_literals;

// Closed by the server: the client sees the end or a reset without reading the reply.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void BM_RepliesInFlight(benchmark::State& state) {
  auto* c = Cluster();
  if (!c) return state.SkipWithError("no cluster");
  EnsureTables(*c, static_cast<int>(state.range(0)));
  // The stall drop comes at the write time when that is shorter.
  Program program(*c, ProgramPath(), "web:\n  write_timeout: 10s\nreturn_memory_after: 2s\n");
  if (!program.ready) return state.SkipWithError("program did not start");
  const pid_t pid = program.proc->pid();
  const std::string request10 = "GET /metrics HTTP/1.0\r\nHost: b\r\n\r\n";
  const std::string request11 = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";

  double reply_mb = 0, base_mb = 0, after_mb = 0, peak_mb = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      auto r = rig::HttpGet(program.port, "/metrics");
      if (r.status != 200) return state.SkipWithError("scrape failed");
      reply_mb = static_cast<double>(r.body.size()) / (1 << 20);
    }
    std::this_thread::sleep_for(4s);  // past return_memory_after without a scrape
    base_mb = RssMb(pid);
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the peak from here

    for (int i = 0; i < 100; ++i) {
      auto conn = testing_http::RawConn::Connect(program.port);
      if (!conn || !conn->Send(request10)) return state.SkipWithError("no connection");
    }
    for (int round = 0; round < 4; ++round) {
      std::vector<std::unique_ptr<testing_http::RawConn>> idle;
      for (int i = 0; i < 100; ++i) {
        idle.push_back(testing_http::RawConn::Connect(program.port));
        if (!idle.back() || !idle.back()->Send(request11)) {
          return state.SkipWithError("no connection");
        }
      }
      const bool dropped = rig::Process::WaitFor(
          [&] {
            for (const auto& conn : idle) {
              if (!ClosedByPeer(conn->fd())) return false;
            }
            return true;
          },
          60s);
      if (!dropped) return state.SkipWithError("clients that read nothing were not dropped");
    }
    std::this_thread::sleep_for(4s);
    after_mb = RssMb(pid);
    peak_mb = RssMb(pid, "VmHWM:");
  }
  state.counters["reply_mb"] = reply_mb;
  state.counters["base_mb"] = base_mb;
  state.counters["after_mb"] = after_mb;
  state.counters["rss_ratio"] = after_mb / base_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["peak_replies"] = (peak_mb - base_mb) / reply_mb;
}
BENCHMARK(BM_RepliesInFlight)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
