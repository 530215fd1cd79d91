// A real Prometheus scraping the real binary over HTTPS with basic authentication, over a real
// cluster: with the right password the target is up and the pg_ series are stored; with a wrong
// one it is down on a 401; against a service that requires client certificates, a scraper
// without one is refused at the handshake while one with a certificate of the CA gets in.
#include <gtest/gtest.h>

#include <regex>

#include "bcrypt_hash.h"
#include "exporter_process.h"
#include "rig/pg_cluster.h"
#include "rig/pg_tls.h"
#include "tls_client.h"

namespace {

using namespace std::chrono_literals;
using testing_auth::BcryptHash;
using testing_exporter::Exporter;
using testing_exporter::Options;

std::string Query(int web_port, const std::string& promql) {
  auto r = rig::HttpGet(web_port, "/api/v1/query?query=" + rig::UrlEncode(promql));
  return r.ok && r.status == 200 ? r.body : std::string();
}

// The value of a one-sample instant query, or empty.
std::string Value(int web_port, const std::string& promql) {
  static const std::regex value(R"re("value":\[[0-9.]+,"([^"]+)"\])re");
  const std::string body = Query(web_port, promql);
  std::smatch m;
  return std::regex_search(body, m, value) ? m[1].str() : std::string();
}

// The last scrape error Prometheus reports for a job's target.
std::string LastError(int web_port, const std::string& job) {
  auto r = rig::HttpGet(web_port, "/api/v1/targets?state=active");
  const std::string& b = r.body;
  const auto at = b.find("\"job\":\"" + job + "\"");
  if (at == std::string::npos) return {};
  const auto e = b.find("\"lastError\":\"", at);
  if (e == std::string::npos) return {};
  // A JSON string: up to the first quote not escaped.
  std::string out;
  for (size_t i = e + 13; i < b.size() && b[i] != '"'; ++i) {
    if (b[i] == '\\' && i + 1 < b.size()) ++i;
    out += b[i];
  }
  return out;
}

TEST(PrometheusOverTls, ScrapesWithBasicAuthAndClientCertificates) {
  auto pg = rig::PgCluster::Start();
  ASSERT_TRUE(pg);
  rig::TempDir certs;
  const std::string d = certs.path();
  const std::string ca = certs.File("ca.crt"), ca_key = certs.File("ca.key");
  ASSERT_TRUE(rig::MakeCa(d, "ca") &&
              rig::MakeCertWithSan(ca, ca_key, "exporter", "IP:127.0.0.1", d, "server") &&
              rig::MakeCertWithSan(ca, ca_key, "prometheus", "DNS:prometheus.test", d, "client"));
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.File("server.crt") +
                          "\n  key_file: " + certs.File("server.key") + "\n";
  const std::string users = "basic_auth_users:\n  prometheus: " + BcryptHash("scrape-pw") + "\n";

  auto start = [&](const rig::TempDir& dir, const std::string& web) {
    Options o;
    o.connection_yaml = "      dsn: \"" + pg->Dsn("postgres") + " sslmode=disable\"\n";
    o.extra_yaml = "web:\n  config_file: " + dir.Write("web.yml", web) + "\n";
    return std::make_unique<Exporter>(o);
  };
  rig::TempDir dir_auth, dir_mtls;
  auto with_auth = start(dir_auth, tls + users);
  auto with_mtls = start(dir_mtls, tls +
                                       "  client_auth_type: RequireAndVerifyClientCert\n"
                                       "  client_ca_file: " +
                                       ca + "\n" + users);
  testing_tls::ClientOptions ready;
  ready.ca_file = ca;
  ready.cert_file = certs.File("client.crt");
  ready.key_file = certs.File("client.key");
  for (Exporter* e : {with_auth.get(), with_mtls.get()}) {
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] { return !e->proc().Running() || testing_tls::Get(e->port(), ready, "/favicon.ico"); },
        60s));
    ASSERT_TRUE(e->proc().Running()) << e->proc().Stderr();
  }

  auto job = [&](const std::string& name, int port, const std::string& password, bool client_cert) {
    std::string j = "  - job_name: " + name +
                    "\n    scheme: https\n    tls_config:\n      ca_file: " + ca + "\n";
    if (client_cert) {
      j += "      cert_file: " + certs.File("client.crt") +
           "\n      key_file: " + certs.File("client.key") + "\n";
    }
    return j + "    basic_auth:\n      username: prometheus\n      password: " + password +
           "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
  };
  rig::TempDir prom_dir;
  const std::string cfg = prom_dir.Write(
      "prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" +
                            job("good", with_auth->port(), "scrape-pw", false) +
                            job("wrong", with_auth->port(), "not-the-pw", false) +
                            job("nocert", with_mtls->port(), "scrape-pw", false) +
                            job("withcert", with_mtls->port(), "scrape-pw", true));
  const int web = rig::FreePort();
  rig::Process prom(rig::Process::Options{
      {"/usr/bin/prometheus", "--config.file=" + cfg,
       "--storage.tsdb.path=" + prom_dir.File("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(web), "--log.level=warn"},
      {},
      prom_dir.path(),
      {}});

  struct Want {
    const char* job;
    const char* up;
  } wants[] = {{"good", "1"}, {"wrong", "0"}, {"nocert", "0"}, {"withcert", "1"}};
  for (const auto& w : wants) {
    std::string seen;
    EXPECT_TRUE(rig::Process::WaitFor(
        [&] {
          seen = Value(web, std::string("up{job=\"") + w.job + "\"}");
          return seen == w.up;
        },
        60s))
        << w.job << " up=" << seen << "\n"
        << prom.Stderr();
  }
  // The pg_ series of a scrape over HTTPS are stored, with the database's values.
  std::string series;
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] {
        series = Value(web, "count({job=\"good\",__name__=~\"pg_.+\"})");
        return !series.empty() && std::stoi(series) > 50;
      },
      30s))
      << series;
  EXPECT_EQ(Value(web, "pg_up{job=\"good\"}"), "1");
  EXPECT_EQ(Value(web, "pg_connections_max{job=\"withcert\"}"), "100");

  // Why the others are down: the exporter's 401, and a handshake that refused the scraper.
  std::string wrong, nocert;
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] {
        wrong = LastError(web, "wrong");
        nocert = LastError(web, "nocert");
        return !wrong.empty() && !nocert.empty();
      },
      30s));
  // The status, not a bare "401": the error names the target, whose port may hold those digits.
  EXPECT_NE(wrong.find("status 401"), std::string::npos) << wrong;
  EXPECT_EQ(nocert.find("status 401"), std::string::npos) << nocert;
  EXPECT_NE(nocert.find("tls"), std::string::npos) << nocert;
  EXPECT_EQ(LastError(web, "good"), "");

  prom.Stop();
  EXPECT_EQ(with_auth->Log().find("scrape-pw"), std::string::npos);
  EXPECT_EQ(with_auth->Log().find("not-the-pw"), std::string::npos);
}

}  // namespace
