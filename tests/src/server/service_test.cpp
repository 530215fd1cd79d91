// The service as a whole: the real binary over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exporter_process.h"
#include "ico_check.h"

namespace {

using namespace std::chrono_literals;
using testing_exporter::Count;
using testing_exporter::Exporter;
using testing_exporter::InOrder;
using testing_exporter::Options;
using testing_http::Get;
using testing_http::RawConn;

// One "<a " in all and one exact metrics link together mean that this link is the only one on the
// page.
TEST(Service, LandingPage) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  auto r = rig::HttpGet(e.port(), "/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_EQ(Count(r.body, "<title>velmora_exporter</title>"), 1u);
  EXPECT_EQ(Count(r.body, "<h1>velmora_exporter</h1>"), 1u);
  EXPECT_EQ(Count(r.body, "<a "), 1u);
  EXPECT_EQ(Count(r.body, "<a href=\"/metrics\">Metrics</a>"), 1u);
  EXPECT_EQ(Count(r.body, "Version: 1.0.0"), 1u);
}

// The configured path replaces the default instead of adding to it, so /metrics has to answer 404
// here.
TEST(Service, LandingPageLinksTheConfiguredMetricsPath) {
  Options o;
  o.metrics_path = "/probe/stats";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady());
  auto r = rig::HttpGet(e.port(), "/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Count(r.body, "<a href=\"/probe/stats\">Metrics</a>"), 1u);
  EXPECT_EQ(rig::HttpGet(e.port(), "/probe/stats").status, 200);
  EXPECT_EQ(rig::HttpGet(e.port(), "/metrics").status, 404);
}

struct PathCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  // Compared only when the status is 301; the other rows leave it empty.
  const char* location;
};

// All rows ask one exporter, started once for the suite, so a row must not change the service's
// state or stop it.
class ServicePaths : public ::testing::TestWithParam<PathCase> {
 protected:
  static void SetUpTestSuite() {
    exporter_ = new Exporter(Options{});
    ASSERT_TRUE(exporter_->WaitReady());
  }
  static void TearDownTestSuite() {
    delete exporter_;
    exporter_ = nullptr;
  }
  static Exporter* exporter_;
};
Exporter* ServicePaths::exporter_ = nullptr;

TEST_P(ServicePaths, Answer) {
  const PathCase& c = GetParam();
  auto r = rig::HttpGet(exporter_->port(), c.path, {}, c.method);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, c.status);
  if (c.status == 404) {
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  }
  if (c.status == 301) {
    EXPECT_EQ(r.headers["location"], c.location);
  }
  // rfind with position 0 finds the text only at the very start, which makes this a "starts with"
  // test: further parameters may follow the charset.
  if (c.status == 200 && std::string(c.path) == "/metrics") {
    EXPECT_EQ(r.headers["content-type"].rfind("text/plain; version=0.0.4; charset=utf-8", 0), 0u)
        << r.headers["content-type"];
  }
}

// A path without a trailing slash matches exactly, so /metrics/ is unknown. A path that is not
// clean is redirected to its clean form instead of being served: /a/../favicon.ico goes to
// /favicon.ico, //metrics to /metrics and /./ to /. The last rows show that the method makes no
// difference to the status.
INSTANTIATE_TEST_SUITE_P(
    Table, ServicePaths,
    ::testing::Values(PathCase{"unknown", "GET", "/x", 404, ""},
                      PathCase{"metrics_slash", "GET", "/metrics/", 404, ""},
                      PathCase{"index_html", "GET", "/index.html", 404, ""},
                      PathCase{"dotdot_icon", "GET", "/a/../favicon.ico", 301, "/favicon.ico"},
                      PathCase{"double_slash_metrics", "GET", "//metrics", 301, "/metrics"},
                      PathCase{"dot_root", "GET", "/./", 301, "/"},
                      PathCase{"metrics", "GET", "/metrics", 200, ""},
                      PathCase{"metrics_post", "POST", "/metrics", 200, ""},
                      PathCase{"root_put", "PUT", "/", 200, ""},
                      PathCase{"icon_delete", "DELETE", "/favicon.ico", 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Service, Icon) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  auto r = rig::HttpGet(e.port(), "/favicon.ico");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/x-icon");
  // An ASSERT, so that the icon's structure is examined only when the body has the expected
  // length.
  ASSERT_EQ(r.body.size(), 4286u);
  EXPECT_EQ(testing_ico::CheckIco(r.body), "");
}

// A metrics path that ends in a slash covers everything below it, and the same path without the
// slash redirects to it. Compare /metrics in the table above, which matches only itself.
TEST(Service, SubtreeMetricsPath) {
  Options o;
  o.metrics_path = "/probe/";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady());
  auto bare = rig::HttpGet(e.port(), "/probe");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers["location"], "/probe/");
  EXPECT_EQ(rig::HttpGet(e.port(), "/probe/").status, 200);
  auto deep = rig::HttpGet(e.port(), "/probe/anything/below");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.headers["content-type"].rfind("text/plain; version=0.0.4", 0), 0u);
}

struct SignalCase {
  int sig;
  const char* name;
};

class ServiceSignals : public ::testing::TestWithParam<SignalCase> {};

// The whole of stdout is compared, so any further output fails the test; the closing message has
// no line end. In the log the steps must come in order, and the signal and shutdown lines exactly
// once.
TEST_P(ServiceSignals, StopCleanly) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  // An idle keep-alive connection must not hold the stop up.
  auto idle = RawConn::Connect(e.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(Get("/")));
  // Taking in the full answer is what makes the connection idle. With a request still unfinished
  // the stop would wait for it, as BusyConnectionAtStop shows.
  ASSERT_TRUE(idle->Read(10s));
  e.proc().Signal(GetParam().sig);
  auto status = e.proc().Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(e.proc().Stdout(), "Listening and serving velmora_exporter on [http://127.0.0.1:" +
                                   std::to_string(e.port()) + "]\nShutting down server...");
  std::string missing;
  const std::string log = e.Log();
  EXPECT_TRUE(InOrder(
      log,
      {std::string("service received signal: ") + GetParam().name, "Stopping Server",
       "Shutting down server...", "Server gracefully stopped", "Exit exporter server completed"},
      &missing))
      << "missing " << missing << " in\n"
      << log;
  EXPECT_EQ(Count(log, "Shutting down server..."), 1u);
  EXPECT_EQ(Count(log, "service received signal"), 1u);
}

// The name is the signal's description as the log prints it, and serves as the test's name too.
INSTANTIATE_TEST_SUITE_P(Table, ServiceSignals,
                         ::testing::Values(SignalCase{SIGINT, "interrupt"},
                                           SignalCase{SIGTERM, "terminated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The texts are matched literally, spelling and double space included, so a change to the
// service's messages has to be made here as well. The version and configuration lines are looked
// for on stderr, the set-up lines in the log.
TEST(Service, StartUpLinesInOrder) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  std::string missing;
  EXPECT_TRUE(
      InOrder(e.Log(),
              {"Server is running on 127.0.0.1:" + std::to_string(e.port()),
               "velmora_exporter sucessfully setup. SetUp running.", "Runing  velmora_exporter"},
              &missing))
      << missing;
  EXPECT_TRUE(InOrder(
      e.proc().Stderr(),
      {"velmora_exporter version: 1.0.0", "Loaded config file from: ", "CommonConfig file loaded"},
      &missing))
      << missing << "\n"
      << e.proc().Stderr();
  EXPECT_EQ(e.Log().find("ratelimit"), std::string::npos) << "rate limiting is off by default";
}

TEST(Service, AddressInUseEndsWithStatusOne) {
  // Hold the port the service is told to use.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int port = rig::FreePort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The socket is bound and listening before the service starts and is closed only after it has
  // ended, so the port is taken for the whole run.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  rig::TempDir dir;
  const std::string cfg =
      dir.Write("c.yaml", "port: " + std::to_string(port) +
                              "\nlog:\n  level: info\n  log_path: " + dir.File("x.log") + "\n");
  // Started from a configuration file written here, because the port has to be the one held above.
  rig::Process p(rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir.path(), {}});
  auto status = p.Wait(30s);
  close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err =
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  const std::string stderr_text = p.Stderr();
  // Guards the subtraction below: the sizes are unsigned, and a shorter stderr would wrap round to
  // a huge position.
  ASSERT_GE(stderr_text.size(), err.size() + 1);
  // The error with its line end must be the very last thing on stderr.
  EXPECT_EQ(stderr_text.substr(stderr_text.size() - err.size() - 1), err + "\n");
  std::string missing;
  // A listener that fails still goes through the full stop: the error is logged by the listener
  // and again by the run, then the same closing steps follow as after a signal.
  EXPECT_TRUE(InOrder(
      rig::ReadFile(dir.File("x.log")),
      {"ListenAndServe Error: " + err, "Run error: " + err, "Stopping Server",
       "Shutting down server...", "Server gracefully stopped", "Exit exporter server completed"},
      &missing))
      << missing;
}

// A client that sent half a request keeps its connection busy: others are still served, and
// the stop gives up on it after the deadline without hanging or crashing.
TEST(Service, BusyConnectionAtStop) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  auto slow = RawConn::Connect(e.port());
  ASSERT_TRUE(slow);
  // The blank line that ends the headers is left out, so the server goes on waiting for the rest
  // of the request.
  ASSERT_TRUE(slow->Send("GET /metrics HTTP/1.1\r\nHost: t\r\n"));
  // Two landing pages and then a metrics scrape, all answered while the half request is pending.
  for (int i = 0; i < 3; ++i) {
    auto r = rig::HttpGet(e.port(), i == 2 ? "/metrics" : "/");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
  }
  const auto t0 = std::chrono::steady_clock::now();
  e.proc().Signal(SIGTERM);
  auto status = e.proc().Wait(15s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status.has_value()) << "the service hung at the stop";
  EXPECT_EQ(*status, 0);
  // The lower bound fails if the stop drops the busy connection at once; the 15 s given to Wait
  // bound it from above. Running out of time still counts as an orderly end: the status is 0 and
  // the last log line is written, with "timed out" in place of "gracefully stopped".
  EXPECT_GE(took, 900ms) << "the stop should have waited for the busy connection";
  std::string missing;
  EXPECT_TRUE(InOrder(
      e.Log(), {"Stopping Server", "Server shutdown timed out", "Exit exporter server completed"},
      &missing))
      << missing;
  EXPECT_EQ(Count(e.proc().Stdout(), "Shutting down server..."), 1u);
}

// The unfinished request keeps the first stop waiting, which leaves time for a second signal to
// arrive during it. That one ends the process with status 1 and without the closing log line,
// where a single signal gives status 0.
TEST(Service, SecondSignalWhileStoppingEndsAtOnce) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  auto slow = RawConn::Connect(e.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(rig::HttpGet(e.port(), "/").ok);  // the partial request has been taken in by now
  e.proc().Signal(SIGTERM);
  // The second signal is sent only once the first is seen to be at work; sent back to back, both
  // could arrive before the stop had begun.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] { return e.proc().Stdout().find("Shutting down server...") != std::string::npos; }, 10s));
  e.proc().Signal(SIGINT);
  auto status = e.proc().Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(e.Log().find("Exit exporter server completed"), std::string::npos);
}

struct BadPathCase {
  const char* name;
  const char* path;
};

class ServiceBadMetricsPath : public ::testing::TestWithParam<BadPathCase> {};

// The refusal quotes the path as configured, so the empty one reads `invalid metrics path ""`. The
// same text is expected on stderr and, behind "SetUp error: ", in the log.
TEST_P(ServiceBadMetricsPath, RefusedAtStartUp) {
  Options o;
  o.metrics_path = GetParam().path;
  Exporter e(o);
  auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string want = std::string("invalid metrics path \"") + GetParam().path + "\"";
  EXPECT_NE(e.proc().Stderr().find(want), std::string::npos) << e.proc().Stderr();
  EXPECT_NE(e.Log().find("SetUp error: " + want), std::string::npos);
  EXPECT_EQ(e.proc().Stdout(), "") << "refused before anything listens";
}

// "/" and the icon's path are already served by the service itself. The last two are not clean,
// and requests for such paths are redirected: a scrape of //metrics would be sent to /metrics and
// never reach a handler under the configured name.
INSTANTIATE_TEST_SUITE_P(Table, ServiceBadMetricsPath,
                         ::testing::Values(BadPathCase{"empty", ""},
                                           BadPathCase{"relative", "metrics"},
                                           BadPathCase{"root", "/"},
                                           BadPathCase{"icon", "/favicon.ico"},
                                           BadPathCase{"unclean", "/a/../metrics"},
                                           BadPathCase{"doubled_slash", "//metrics"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unit is reported in lower case, so "10 XB" gives "xb". The last text has a line end on both
// sides, which asks for the bare error on a line of its own, without a prefix.
TEST(Service, InvalidLogSizeEndsBeforeListening) {
  Options o;
  o.extra_log_yaml = "  max_size: 10 XB\n";
  Exporter e(o);
  auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = e.proc().Stderr();
  std::string missing;
  EXPECT_TRUE(InOrder(
      err,
      {"Parsing log size failed: unhandled size name: xb", "SetUp error: unhandled size name: xb",
       "SetUp error: unhandled size name: xb", "\nunhandled size name: xb\n"},
      &missing))
      << missing << "\n"
      << err;
  EXPECT_EQ(e.proc().Stdout(), "");
}

TEST(Service, EmptyAddressListensEverywhere) {
  Options o;
  o.address = "";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady());
  EXPECT_EQ(e.proc().Stdout(), "Listening and serving velmora_exporter on [http://:" +
                                   std::to_string(e.port()) + "]\n");
  EXPECT_EQ(rig::HttpGet(e.port(), "/").status, 200);
}

// With the port appended, "::1" becomes "::1:" and the port, in which host and port cannot be told
// apart. The address passes set-up and is refused by the listener, hence the "listen tcp" in the
// message.
TEST(Service, UnbracketedV6AddressFailsTheListener) {
  Options o;
  o.address = "::1";
  Exporter e(o);
  auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(e.proc().Stderr().find("listen tcp: address ::1:" + std::to_string(e.port()) +
                                   ": too many colons in address\n"),
            std::string::npos)
      << e.proc().Stderr();
}

TEST(Service, BracketedV6Address) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding is the test for IPv6 loopback. The port was left at zero, so the kernel picks a free
  // one and the probe cannot clash with a service.
  const bool v6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  Options o;
  o.address = "[::1]";
  Exporter e(o);
  // Readiness is judged by connecting over IPv6, the address under test. The connection made while
  // polling is dropped at once, so a new one is opened for the request.
  ASSERT_TRUE(
      rig::Process::WaitFor([&] { return RawConn::Connect(e.port(), true) != nullptr; }, 30s));
  auto c = RawConn::Connect(e.port(), true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/favicon.ico")));
  auto r = c->Read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 4286u);
}

}  // namespace

namespace {

// The metrics path hands the scraper's Accept and Accept-Encoding to the exposition.
TEST(Service, MetricsNegotiationReachesTheExposition) {
  Exporter e(Options{});
  ASSERT_TRUE(e.WaitReady());
  auto gz = rig::HttpGet(e.port(), "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz.ok);
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers["content-encoding"], "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  // The two bytes that open every gzip stream: the body has to be compressed in fact, not just
  // labelled so.
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");

  auto plain = rig::HttpGet(e.port(), "/metrics");
  // Without an Accept-Encoding the header must be absent; count tells that apart from a header
  // that is present but empty.
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);

  // Protobuf is preferred at 0.7 over text at 0.3, so the answer has to come as protobuf. Its type
  // is checked in full, including the escaping parameter that the request did not name.
  auto pb =
      rig::HttpGet(e.port(), "/metrics",
                   {{"Accept",
                     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                     "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_TRUE(pb.ok);
  EXPECT_EQ(pb.headers["content-type"],
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");

  // Accept-Encoding given on two header lines counts as one list.
  auto c = RawConn::Connect(e.port());
  ASSERT_TRUE(c);
  // The two lines pull in different directions: taken alone, the first would give an uncompressed
  // answer. Gzip at 0.9 beats identity at 0.1 only if both lines are read.
  ASSERT_TRUE(c->Send(Get("/metrics",
                          "Accept-Encoding: identity;q=0.1\r\nAccept-Encoding: "
                          "gzip;q=0.9\r\n")));
  auto two = c->Read(30s);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->headers["content-encoding"], "gzip");
}

}  // namespace
