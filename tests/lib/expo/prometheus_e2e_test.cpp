// The real exporter binary over a real cluster, scraped over HTTP by this test and by a real
// Prometheus in both of its exposition modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "delimited.h"
#include "expo/metrics.pb.h"
#include "gunzip.h"
#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace {

using namespace std::chrono_literals;

// Forwards TCP connections to a target port and keeps a copy of what passes each way, so that
// the test sees the headers the scraper sends and the exporter answers with.
class RecordingProxy {
 public:
  // If the listener cannot be opened, the failure is recorded and the object stays half built:
  // port_ keeps 0 and acceptor_ is never started. That is why the destructor asks joinable()
  // before it joins.
  explicit RecordingProxy(int target) : target_(target) {
    const auto listener = rig::ListenLoopback(16);
    listen_fd_ = listener.fd;
    if (listen_fd_ < 0) {
      ADD_FAILURE() << "proxy cannot listen";
      return;
    }
    port_ = listener.port;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Only the acceptor thread appends to conns_, so it is joined first and the
  // vector can then be walked without a lock. The listening socket is closed last because
  // AcceptLoop polls it until it ends. Each loop notices stop_ within one poll timeout of 100 ms.
  ~RecordingProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so it may be called while Pipe threads are still
  // appending.
  std::string FromClient() {
    std::lock_guard l(mu_);
    return from_client_;
  }
  std::string FromServer() {
    std::lock_guard l(mu_);
    return from_server_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The timeout lets the loop return to the stop_ check when nobody connects; a plain blocking
      // accept would leave the destructor waiting in join().
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Pipe(c); });
    }
  }
  // One thread serves both directions of a connection. Index 0 of the poll set is the client and
  // index 1 the exporter, and the same index picks the record to append to and the socket to send
  // to. If the connection to the target fails, both sockets are simply closed, which the client
  // sees as a dropped connection.
  void Pipe(int client) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[65536];
      bool open = true;
      while (open && !stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          // Hang-up and error count as readable, so that recv() reports them and ends the loop. If
          // they were skipped, poll() would return at once each time and the loop would spin.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
          // An end of stream or an error on either side ends the whole connection; half-closed
          // connections are not kept going.
          if (n <= 0) {
            open = false;
            break;
          }
          {
            std::lock_guard l(mu_);
            std::string& rec = i == 0 ? from_client_ : from_server_;
            // Recording stops once a direction holds 8 MiB (8 << 20 = 8388608 bytes), while
            // forwarding goes on. The size is tested before the append, so a record may pass the
            // limit by less than one 64 KiB buffer.
            if (rec.size() < (8u << 20)) rec.append(buf, static_cast<size_t>(n));
          }
          const int to = i == 0 ? server : client;
          // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
          // would kill the test process. A short send is treated like a failure, as the rest of
          // the buffer is not sent again.
          if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
    }
    close(server);
    close(client);
  }

  int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  // Guards both records. They are shared by all connections, so chunks of connections that overlap
  // in time can interleave in them.
  std::mutex mu_;
  std::string from_client_, from_server_;
};

// Family name -> number of series, from text exposition output.
std::map<std::string, int> SeriesPerFamily(const std::string& text) {
  std::map<std::string, int> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    // For a last line without a newline eol is the text size, so pos ends up one past it and the
    // loop stops.
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the label brace or at the space before the value: both pg_a{x="1"} 0 and
    // pg_a 0 count for pg_a.
    ++out[line.substr(0, line.find_first_of("{ "))];
  }
  return out;
}

// The cluster, the directory and the exporter are static and serve all tests of the suite, so a
// test must not stop or reconfigure them.
class PrometheusEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = rig::PgCluster::Start();
    // Leaves exporter_ null too. SetUp then fails each test before anything dereferences it.
    if (!pg_) return;
    dir_ = std::make_unique<rig::TempDir>();
    port_ = rig::FreePort();
    const std::string config = dir_->Write(
        "exporter.yaml", "address: \"127.0.0.1\"\nport: " + std::to_string(port_) +
                             "\nmetricsPath: \"/metrics\"\nlog:\n  level: info\n  log_path: " +
                             dir_->File("exporter.log") +
                             "\ninstances:\n  - name: e2e\n    connection:\n      dsn: \"" +
                             pg_->Dsn("postgres") + "\"\n");
    exporter_ = std::make_unique<rig::Process>(
        rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + config}, {}, dir_->path(), {}});
    // The result is not looked at here, because SetUp checks the exporter again before each test.
    // An exporter that has died ends the wait early instead of using up the minute. Searching for
    // "\npg_" finds a sample line, since HELP and TYPE lines start with "#".
    rig::Process::WaitFor(
        [&] {
          if (!exporter_->Running()) return true;
          auto r = rig::HttpGet(port_, "/metrics");
          return r.ok && r.status == 200 && r.body.find("\npg_") != std::string::npos;
        },
        60s);
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation: the exporter goes before the directory that holds
    // its configuration and log, and before the cluster it connects to.
    exporter_.reset();
    dir_.reset();
    pg_.reset();
  }
  void SetUp() override {
    // The cluster is asserted first because exporter_ is null without it. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(pg_) << "no cluster";
    ASSERT_TRUE(exporter_->Running()) << exporter_->Stderr();
  }

  // Starts Prometheus scraping the exporter through `proxy` every second.
  static std::unique_ptr<rig::Process> StartPrometheus(const rig::TempDir& dir, int target,
                                                       int web_port, bool native_histograms) {
    // honor_labels keeps the instance label that the exporter serves; otherwise Prometheus would
    // put the target address in its place and the check for "e2e" in RunMode would fail.
    const std::string cfg =
        dir.Write("prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                  "scrape_configs:\n  - job_name: velmora\n    honor_labels: true\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(target) + "']\n");
    std::vector<std::string> argv = {
        "/usr/bin/prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + dir.File("data"),
        "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=warn"};
    if (native_histograms) argv.push_back("--enable-feature=native-histograms");
    return std::make_unique<rig::Process>(rig::Process::Options{argv, {}, dir.path(), {}});
  }

  // Any transport or HTTP failure gives an empty string, which the polling callers read as "not
  // there yet".
  static std::string Query(int web_port, const std::string& promql) {
    auto r = rig::HttpGet(web_port, "/api/v1/query?query=" + rig::UrlEncode(promql));
    return r.ok && r.status == 200 ? r.body : std::string();
  }

  // Number of series per metric name that Prometheus holds for the pg_ families.
  static std::map<std::string, int> StoredSeries(int web_port) {
    const std::string body = Query(web_port, "count by (__name__) ({__name__=~\"pg_.+\"})");
    // Takes the name and the count out of an entry such as
    // {"metric":{"__name__":"pg_a"},"value":[12.5,"3"]}, which gives pg_a -> 3. A body without
    // entries, including the empty one of a failed query, gives an empty map.
    static const std::regex entry(
        R"re(\{"metric":\{"__name__":"([^"]+)"\},"value":\[[0-9.]+,"([0-9]+)"\]\})re");
    std::map<std::string, int> out;
    for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) {
      out[(*it)[1]] = std::stoi((*it)[2]);
    }
    return out;
  }

  void RunMode(bool native_histograms) {
    rig::TempDir dir;
    // Declared before prom, so that an early return from a failed assertion destroys the
    // Prometheus process object first, then the proxy it scrapes through, then its directory.
    RecordingProxy proxy(port_);
    const int web = rig::FreePort();
    auto prom = StartPrometheus(dir, proxy.port(), web, native_histograms);

    // The target is up.
    const std::string up_value = "\"value\":[";
    std::string up;
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] {
          up = Query(web, "up{job=\"velmora\"}");
          const auto v = up.find(up_value);
          // The first comma after "value":[ ends the timestamp, and the four characters behind it
          // must be "1"] with its quotes. A target that is known but was scraped without success
          // has "0" there and keeps the wait going.
          return v != std::string::npos && up.compare(up.find(',', v) + 1, 4, "\"1\"]") == 0;
        },
        60s))
        << up << prom->Stderr();

    // Every family and every series the exporter serves is stored by Prometheus.
    const auto served = SeriesPerFamily(rig::HttpGet(port_, "/metrics").body);
    // Keeps the comparison below from passing on two empty or nearly empty maps.
    ASSERT_GT(served.size(), 20u);
    std::map<std::string, int> stored;
    EXPECT_TRUE(rig::Process::WaitFor(
        [&] {
          stored = StoredSeries(web);
          // StoredSeries asks for pg_ names only, so equality also requires that every served
          // family begins with pg_.
          return stored == served;
        },
        30s));
    EXPECT_EQ(stored, served);

    // Labels arrive as served, values as numbers.
    const std::string max_conn = Query(web, "pg_connections_max");
    EXPECT_NE(max_conn.find("\"instance\":\"e2e\""), std::string::npos) << max_conn;
    // The comma, quotes and bracket pin the whole value: 1000 or 2100 would not match.
    EXPECT_NE(max_conn.find(",\"100\"]"), std::string::npos) << max_conn;

    // What was negotiated on the wire.
    prom.reset();
    const std::string asked = proxy.FromClient();
    const std::string answered = proxy.FromServer();
    EXPECT_NE(asked.find("Accept-Encoding: gzip"), std::string::npos) << asked.substr(0, 800);
    EXPECT_NE(answered.find("Content-Encoding: gzip"), std::string::npos);
    // Matching from "Accept: " on checks that the format is the scraper's first choice. The
    // trailing \r\n in the expected Content-Type checks that no further parameter follows.
    if (native_histograms) {
      EXPECT_NE(asked.find("Accept: application/vnd.google.protobuf;proto=io.prometheus.client."
                           "MetricFamily;encoding=delimited"),
                std::string::npos)
          << asked.substr(0, 800);
      EXPECT_NE(answered.find("Content-Type: application/vnd.google.protobuf; "
                              "proto=io.prometheus.client.MetricFamily; encoding=delimited; "
                              "escaping=underscores\r\n"),
                std::string::npos);
    } else {
      // Prometheus asks for OpenMetrics first in this mode, and the exporter answers with the
      // plain text format 0.0.4.
      EXPECT_NE(asked.find("Accept: application/openmetrics-text;version=1.0.0,"),
                std::string::npos)
          << asked.substr(0, 800);
      EXPECT_NE(answered.find("Content-Type: text/plain; version=0.0.4; charset=utf-8; "
                              "escaping=underscores\r\n"),
                std::string::npos);
    }
  }

  static std::unique_ptr<rig::PgCluster> pg_;
  static std::unique_ptr<rig::TempDir> dir_;
  static std::unique_ptr<rig::Process> exporter_;
  static int port_;
};

std::unique_ptr<rig::PgCluster> PrometheusEndToEnd::pg_;
std::unique_ptr<rig::TempDir> PrometheusEndToEnd::dir_;
std::unique_ptr<rig::Process> PrometheusEndToEnd::exporter_;
int PrometheusEndToEnd::port_ = 0;

TEST_F(PrometheusEndToEnd, TextMode) {
  RunMode(false);
}

TEST_F(PrometheusEndToEnd, ProtobufModeWithNativeHistograms) {
  RunMode(true);
}

// The binary's own replies, negotiated over real HTTP.
TEST_F(PrometheusEndToEnd, BinaryNegotiatesFormatAndCompression) {
  const auto text = rig::HttpGet(port_, "/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.at("content-type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(text.headers.count("content-encoding"), 0u);
  // It parses as the text format; name lints about gauges ending in _total or _count aside.
  auto check = rig::RunCommand({"/usr/bin/promtool", "check", "metrics"}, {}, text.body);
  // promtool exits with 3 when it only has lint complaints, and with 1 when it cannot read the
  // input.
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out << check.err;
  EXPECT_EQ((check.out + check.err).find("parsing error"), std::string::npos) << check.out;

  const auto gz = rig::HttpGet(port_, "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.at("content-encoding"), "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  // The first byte of the gzip magic number.
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  // Later gzip scrapes carry families compressed while the statements ran: the same series.
  for (int i = 0; i < 2; ++i) {
    const auto again = rig::HttpGet(port_, "/metrics", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(again.status, 200);
    // Numbers of series are compared, not values, because the values may move between two scrapes.
    EXPECT_EQ(SeriesPerFamily(expo_test::Gunzip(again.body)), SeriesPerFamily(text.body));
  }

  // With gzip and identity offered at equal weight the reply stays uncompressed.
  const auto same = rig::HttpGet(port_, "/metrics", {{"Accept-Encoding", "gzip, identity"}});
  EXPECT_EQ(same.headers.count("content-encoding"), 0u);

  const auto pb = rig::HttpGet(
      port_, "/metrics",
      {{"Accept",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
        "delimited"}});
  ASSERT_EQ(pb.status, 200);
  EXPECT_EQ(pb.headers.at("content-type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  std::map<std::string, int> decoded;
  std::string last;
  for (const auto& mf : expo_test::DecodeDelimited(pb.body)) {
    // The comparison is strict, so a family sent twice fails as well.
    EXPECT_LT(last, mf.name());  // families in name order
    last = mf.name();
    EXPECT_EQ(mf.type(), io::prometheus::client::GAUGE);
    for (const auto& m : mf.metric()) {
      ASSERT_GE(m.label_size(), 2);
      // Strictly ascending names also rule out a repeated label within one metric.
      for (int i = 1; i < m.label_size(); ++i) EXPECT_LT(m.label(i - 1).name(), m.label(i).name());
    }
    decoded[mf.name()] = mf.metric_size();
  }
  // The two counts can be compared because a gauge takes exactly one line in the text format.
  EXPECT_EQ(decoded, SeriesPerFamily(text.body));
}

}  // namespace
