// Cost of the HTTP front: routing alone, a request on a kept-alive connection, and a request on
// a fresh connection (which costs a thread). Compare the rows of one run.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "rig/process.h"
#include "server/favicon.h"
#include "server/http.h"
#include "src/server/raw_client.h"

namespace {

using namespace std::chrono_literals;

// Builds one set of routes for both uses here: BM_RouteIcon calls the mux directly, and Running
// puts it behind a real socket.
server::ServeMux makeMux() {
  server::ServeMux mux;
  // The handler keeps its own reference to the icon, so the icon stays alive after this function
  // returns the mux.
  auto icon = std::make_shared<server::favicon>();
  (void)mux.Handle("/favicon.ico", [icon](server::ResponseWriter& w, const server::HttpRequest& r) {
    icon->ServeHTTP(w, r);
  });
  (void)mux.Handle("/",
                   [](server::ResponseWriter& w, const server::HttpRequest&) { w.Write("root"); });
  (void)mux.Handle("/metrics", [](server::ResponseWriter& w, const server::HttpRequest&) {
    w.Write("metrics");
  });
  return mux;
}

void BM_RouteIcon(benchmark::State& state) {
  const server::ServeMux mux = makeMux();
  server::HttpRequest r;
  r.method = "GET";
  // Argument 1 spells the same resource with a dot-dot segment, so the two rows differ just in the
  // form of path given to the mux.
  r.path = r.target = state.range(0) == 0 ? "/favicon.ico" : "/a/../favicon.ico";
  for (auto _ : state) {
    server::ResponseWriter w;
    mux.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body().size());
  }
  state.SetLabel(r.path);
}
BENCHMARK(BM_RouteIcon)->Arg(0)->Arg(1);

// Members initialise in declaration order: srv needs port and mux, and serving comes last because
// its thread uses srv at once.
struct Running {
  int port = rig::FreePort();
  std::shared_ptr<server::ServeMux> mux = std::make_shared<server::ServeMux>(makeMux());
  server::HttpServer srv{
      "127.0.0.1:" + std::to_string(port),
      [m = mux](server::ResponseWriter& w, const server::HttpRequest& r) { m->ServeHTTP(w, r); }};
  std::future<base::Status> serving =
      std::async(std::launch::async, [this] { return srv.ListenAndServe(); });
  Running() {
    // ListenAndServe starts on another thread, so the port may not be open yet; this polls for up
    // to 10 seconds until a connection succeeds.
    rig::Process::WaitFor([&] { return testing_http::RawConn::Connect(port) != nullptr; }, 10s);
  }
  ~Running() {
    (void)srv.Shutdown(5s);
    serving.wait();
  }
};

void BM_KeptAliveRequest(benchmark::State& state) {
  Running s;
  auto c = testing_http::RawConn::Connect(s.port);
  const std::string req = testing_http::Get("/favicon.ico");
  for (auto _ : state) {
    c->Send(req);
    auto r = c->Read(5s);
    if (!r || r->body.size() != 4286) state.SkipWithError("bad reply");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is reported because the server answers on other threads, whose work this thread's CPU
// time would miss.
BENCHMARK(BM_KeptAliveRequest)->UseRealTime();

void BM_FreshConnectionRequest(benchmark::State& state) {
  Running s;
  const std::string req = testing_http::Get("/favicon.ico", "Connection: close\r\n");
  for (auto _ : state) {
    // Connecting inside the loop puts the connection's set-up into the measured time, unlike in
    // BM_KeptAliveRequest.
    auto c = testing_http::RawConn::Connect(s.port);
    c->Send(req);
    auto r = c->Read(5s);
    if (!r || r->body.size() != 4286) state.SkipWithError("bad reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshConnectionRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
