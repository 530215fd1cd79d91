// The configuration file as the real binary reads it at start-up: the service's own keys come
// from the one reading that also built the exporter, while the service's and the scrape
// settings' readings, taken later, see the file as it is by then.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exporter_process.h"
#include "rig/process.h"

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

}  // namespace
