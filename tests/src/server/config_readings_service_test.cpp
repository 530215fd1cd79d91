// The configuration file as the real binary reads it at start-up: the service's own keys come
// from the one reading that also built the exporter, while the service's and the scrape
// settings' readings, taken later, see a regular file as it is by then, and the bytes of a pipe
// as the first reading got them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "exporter_process.h"
#include "rig/pg_cluster.h"
#include "rig/process.h"
#include "src/exporter/named_pipe.h"

namespace {

using namespace testing_exporter;
using namespace std::chrono_literals;

// A loopback port that takes one connection and never answers on it, so that start-up waits
// there (up to its ping time-out) after the first reading.
class HoldingServer {
 public:
  HoldingServer() {
    const auto listener = rig::ListenLoopback(16);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~HoldingServer() {
    if (held_ >= 0) close(held_);
    close(fd_);
  }
  int port() const { return port_; }

  // Takes the first connection; false when none comes in time.
  bool AcceptOne(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    held_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return held_ >= 0;
  }

 private:
  int fd_ = -1;
  int held_ = -1;
  int port_ = 0;
};

TEST(ConfigReadingsService, TheServiceKeysComeFromTheFirstReadingTheLaterReadingsSeeTheFileAnew) {
  rig::TempDir dir;
  const std::string web =
      dir.Write("web.yml", "http_server_config:\n  headers:\n    X-Reading: first\n");
  HoldingServer db;
  Options o;
  o.connection_yaml = "      host: 127.0.0.1\n      port: " + std::to_string(db.port()) +
                      "\n      sslmode: disable\n";
  o.extra_yaml = "exporter_metrics: true\nweb:\n  config_file: " + web + "\n";
  Exporter e(o);

  // The exporter connects once the first reading is done; the file changes while it waits.
  ASSERT_TRUE(db.AcceptOne(30s)) << e.proc().Stderr();
  const std::string changed =
      "address: \"127.0.0.1\"\nport: " + std::to_string(e.port()) +
      "\nmetricsPath: \"/second\"\nlog:\n  level: info\n  log_path: " + e.log_path() +
      "\nscrape_timeout: soon\nscrape_uri: [a]\n"
      "instances:\n  - name: test\n    connection:\n" +
      o.connection_yaml;
  const std::string fresh = dir.Write("changed.yaml", changed);
  ASSERT_EQ(std::rename(fresh.c_str(), e.config_path().c_str()), 0);

  ASSERT_TRUE(e.WaitReady()) << "an invalid service key in the changed file ended start-up: "
                             << e.proc().Stderr();

  // The service's own keys of the first text: its web-configuration file and, on the
  // exporter's side, the scrape-health families.
  auto scrape = rig::HttpGet(e.port(), "/second", {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
  ASSERT_TRUE(scrape.ok);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers["x-reading"], "first");
  EXPECT_NE(scrape.body.find("\npg_up{"), std::string::npos) << scrape.body;
  EXPECT_NE(scrape.body.find("\nvelmora_exporter_build_info{"), std::string::npos) << scrape.body;

  // The service's reading took the changed metrics path; the scrape settings' reading met the
  // changed file's scrape_uri.
  auto page = rig::HttpGet(e.port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/second\""), std::string::npos) << page.body;
  EXPECT_EQ(page.headers["x-reading"], "first");
  EXPECT_TRUE(e.WaitLog("Failed to unpack config: ")) << e.Log();
  EXPECT_EQ(Count(e.proc().Stderr(), "Loaded config file from: " + e.config_path()), 1u)
      << e.proc().Stderr();

  ASSERT_EQ(kill(e.proc().pid(), SIGTERM), 0);
  auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The value of the sample whose line starts with `series`, or "" when there is none.
std::string SampleValue(const std::string& body, const std::string& series) {
  const size_t at = body.find("\n" + series);
  if (at == std::string::npos) return "";
  const size_t end = body.find('\n', at + 1);
  const std::string line = body.substr(at + 1, end - at - 1);
  return line.substr(line.rfind(' ') + 1);
}

// A configuration that gives its bytes once (a named pipe, a shell's <(...), a pipe on standard
// input) serves all three readings: the service listens on the file's port and metrics path and
// logs to the file's log, the exporter monitors the file's instance, and the scrape settings'
// reading decodes the same text (its own error for the file's scrape_uri shows it).
TEST(ConfigReadingsService, AConfigurationThatGivesItsBytesOnceServesAllThreeReadings) {
  auto pg = rig::PgCluster::Start();
  ASSERT_TRUE(pg);
  // The exporter's own file is only the source: the wrapper puts the pipe in place of its
  // --config (`c` holds its path, `$0` the named pipe).
  const std::string take_config =
      "args=(); for a; do case $a in --config=*) c=${a#--config=};; *) args+=(\"$a\");; esac; "
      "done; exec \"${args[@]}\" ";
  struct Case {
    std::string name;
    std::string tail;        // ends the wrapper's exec
    bool named_pipe;         // the test feeds a named pipe at $0
    std::string shown_path;  // how the service names the file (a prefix)
  };
  exporter_test::NamedPipe fifo;
  const Case cases[] = {
      {"named pipe written once", "--config=\"$0\"", true, fifo.path()},
      {"process substitution", "--config=<(cat \"$c\")", false, "/dev/fd/"},
      {"standard input from a pipe", "--config=/dev/stdin < <(cat \"$c\")", false, "/dev/stdin"},
  };
  // Each case to its end, also when an earlier one failed.
  auto check = [&](const Case& c) {
    Options o;
    o.metrics_path = "/from-the-file";
    o.connection_yaml = "      dsn: \"" + pg->Dsn("vx_trust") + " sslmode=disable\"\n";
    o.extra_yaml = "scrape_uri: [a]\n";
    o.wrapper = {"bash", "-c", take_config + c.tail, fifo.path()};
    Exporter e(o);
    std::optional<exporter_test::PipeWriter> writer;
    if (c.named_pipe) {
      writer.emplace(fifo.path(), exporter_test::Once(rig::ReadFile(e.config_path())), 30s);
    }

    ASSERT_TRUE(e.WaitReady()) << "not listening on the file's port: " << e.proc().Stderr();
    EXPECT_TRUE(e.WaitLog("Server is running on 127.0.0.1:" + std::to_string(e.port()))) << e.Log();
    const std::string before_log = e.proc().Stderr();
    EXPECT_EQ(Count(before_log, "Loaded config file from: " + c.shown_path), 1u) << before_log;
    EXPECT_EQ(before_log.find("Failed to"), std::string::npos) << before_log;

    auto scrape = rig::HttpGet(e.port(), "/from-the-file");
    ASSERT_TRUE(scrape.ok);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(SampleValue(scrape.body, "pg_up{instance=\"test\""), "1") << scrape.body;

    EXPECT_TRUE(e.WaitLog("Failed to unpack config: yaml: unmarshal errors:")) << e.Log();
    EXPECT_EQ(e.Log().find("input error"), std::string::npos) << e.Log();
    if (writer) {
      writer->Stop();
      EXPECT_TRUE(writer->opened());
    }

    ASSERT_EQ(kill(e.proc().pid(), SIGTERM), 0);
    auto status = e.proc().Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
