// The real binary against request heads with fields far longer than usual, up to and past the
// head's limit, over plain HTTP and HTTPS, as a connection's first request and on a kept-alive
// one: each is answered as its content calls for, and the service goes on serving.
#include <gtest/gtest.h>

#include <memory>

#include "bcrypt_hash.h"
#include "exporter_process.h"
#include "rig/pg_tls.h"
#include "tls_client.h"

namespace {

using namespace std::chrono_literals;
using testing_auth::BasicHeader;
using testing_auth::BcryptHash;
using testing_exporter::Exporter;
using testing_exporter::Options;

// Builds a table of oversized requests, sends each to two service processes started once for the
// suite, one plain and one TLS, and compares status and content type. Plain() and Tls() open a new
// connection per call, optionally use it for icon requests first, and return the reply or nothing.
// Both services live through the whole table, so harm done by one row can show in a later one;
// ExpectServing() looks for it after each round. SetUp() must see both services up before a row is
// sent.
constexpr const char* kProtobuf =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// One row of the table. With `credentials` false the good Authorization field is left out, so a
// row can bring its own without a second one beside it.
struct HeadCase {
  const char* name;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the good credentials
  bool credentials;                                          // send the good ones
  int status;
  std::string content_type;  // expected prefix, when the status is 200
};

// 40,000 media ranges on one line, the one the service offers last: negotiation reads them all.
std::string LongAccept() {
  std::string v;
  // 10000 + i keeps five digits up to 49998, so each range is distinct and 15 bytes long. The row
  // expects the protobuf type back, which only the range after all of these names.
  for (int i = 0; i < 39999; ++i) v += "x/y" + std::to_string(10000 + i) + ";q=0.5,";
  return v + kProtobuf;
}

std::vector<HeadCase> Cases() {
  const std::string long_value(70000, 'a');
  const std::string long_name = "X-" + std::string(70000, 'n');
  std::vector<std::pair<std::string, std::string>> over_limit;
  // Eleven values of 100,000 bytes make 1.1 million in total. The sum is what matters: the Accept
  // row, with about 600,000 bytes in one field, is still expected to get a 200.
  for (int i = 0; i < 11; ++i)
    over_limit.emplace_back("X-Fill-" + std::to_string(i), std::string(100000, 'f'));
  return {
      {"value_70k", "/", {{"X-A", long_value}}, true, 200, "text/html"},
      {"name_70k", "/", {{long_name, "v"}}, true, 200, "text/html"},
      {"authorization_70k", "/", {{"Authorization", "Basic " + long_value}}, false, 401, ""},
      {"accept_640k", "/metrics", {{"Accept", LongAccept()}}, true, 200, kProtobuf},
      {"over_the_head_limit", "/", over_limit, true, 431, ""},
  };
}

std::string Request(const HeadCase& c, const std::string& good) {
  std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (c.credentials) req += "Authorization: " + good + "\r\n";
  for (const auto& [k, v] : c.headers) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

class HostileHeadsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new rig::TempDir();
    const std::string d = dir_->path();
    // Only recorded here; SetUp() turns it into a test failure. The certificates are made before
    // the TLS service starts, since its config names them.
    certs_ok_ = rig::MakeCa(d, "ca") && rig::MakeCertWithSan(d + "/ca.crt", d + "/ca.key", "server",
                                                             "IP:127.0.0.1", d, "server");
    const std::string users = "basic_auth_users:\n  prometheus: " + BcryptHash("pw") + "\n";
    plain_ = Start(dir_->Write("plain.yml", users));
    tls_ = Start(dir_->Write("tls.yml", "tls_server_config:\n  cert_file: " + d +
                                            "/server.crt\n  key_file: " + d + "/server.key\n" +
                                            users));
  }
  static void TearDownTestSuite() {
    // The services go before the directory that holds their config and key files.
    plain_.reset();
    tls_.reset();
    delete dir_;
    dir_ = nullptr;
  }
  static std::unique_ptr<Exporter> Start(const std::string& web) {
    Options o;
    o.extra_yaml = "web:\n  config_file: " + web + "\n";
    return std::make_unique<Exporter>(o);
  }
  void SetUp() override {
    ASSERT_TRUE(certs_ok_) << "openssl could not make the certificates";
    ASSERT_TRUE(plain_->WaitReady()) << plain_->proc().Stderr();
    // The wait ends when a TLS connection succeeds or when the process has died, so a crash at
    // start doesn't use up the 30 s; the Running() check after it tells the two apart.
    ASSERT_TRUE(rig::Process::WaitFor(
                    [&] {
                      return !tls_->proc().Running() ||
                             testing_tls::TlsConn::Connect(tls_->port(), {}) != nullptr;
                    },
                    30s) &&
                tls_->proc().Running())
        << tls_->proc().Stderr();
  }

  static const std::string& Good() {
    static const std::string good = BasicHeader("prometheus", "pw");
    return good;
  }

  // The reply to `c` over plain HTTP, after `before` requests answered on the same connection.
  static std::optional<testing_http::Reply> Plain(const HeadCase& c, int before) {
    auto conn = testing_http::RawConn::Connect(plain_->port());
    if (!conn) return std::nullopt;
    const HeadCase icon{"icon", "/favicon.ico", {}, true, 200, ""};
    for (int i = 0; i < before; ++i) {
      if (!conn->Send(Request(icon, Good()))) return std::nullopt;
      auto r = conn->Read(20s);
      if (!r || r->status != 200) return std::nullopt;
    }
    // Send() is true only if the kernel took the whole request, so a service that resets the
    // connection midway through a long head counts as no reply.
    if (!conn->Send(Request(c, Good()))) return std::nullopt;
    return conn->Read(30s);
  }

  static std::optional<testing_tls::Reply> Tls(const HeadCase& c, int before) {
    auto conn = testing_tls::TlsConn::Connect(tls_->port(), testing_tls::ClientOptions{});
    if (!conn) return std::nullopt;
    const std::map<std::string, std::string> creds = {{"Authorization", Good()}};
    for (int i = 0; i < before; ++i) {
      auto r = conn->Get("/favicon.ico", creds);
      if (!r || r->status != 200) return std::nullopt;
    }
    // A map holds one value per name, so a row's field replaces the good credentials if it has the
    // same name; Request() would send both.
    std::map<std::string, std::string> headers;
    if (c.credentials) headers = creds;
    for (const auto& [k, v] : c.headers) headers[k] = v;
    return conn->Get(c.path, headers);
  }

  // The service still serves: a fresh connection gets the icon.
  static void ExpectServing() {
    EXPECT_TRUE(plain_->proc().Running()) << plain_->proc().Stderr();
    EXPECT_TRUE(tls_->proc().Running()) << tls_->proc().Stderr();
    auto r = rig::HttpGet(plain_->port(), "/favicon.ico", {{"Authorization", Good()}});
    EXPECT_EQ(r.status, 200);
    auto t = testing_tls::TlsConn::Connect(tls_->port(), testing_tls::ClientOptions{});
    ASSERT_TRUE(t);
    auto tr = t->Get("/favicon.ico", {{"Authorization", Good()}});
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->status, 200);
  }

  static rig::TempDir* dir_;
  static bool certs_ok_;
  static std::unique_ptr<Exporter> plain_, tls_;
};

rig::TempDir* HostileHeadsService::dir_ = nullptr;
bool HostileHeadsService::certs_ok_ = false;
std::unique_ptr<Exporter> HostileHeadsService::plain_;
std::unique_ptr<Exporter> HostileHeadsService::tls_;

TEST_F(HostileHeadsService, EveryHeadIsAnsweredAsItsContentCallsForAndTheServiceGoesOn) {
  for (const HeadCase& c : Cases()) {
    for (int before : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (before ? ", on a kept-alive connection" : ", first"));
      auto p = Plain(c, before);
      ASSERT_TRUE(p) << "no reply over HTTP";
      EXPECT_EQ(p->status, c.status);
      if (c.status == 200) {
        // rfind from position 0 can match only at the start, so parameters after text/html are
        // accepted. A missing field reads as an empty string and fails.
        EXPECT_EQ(p->headers["content-type"].rfind(c.content_type, 0), 0u);
      }
      auto t = Tls(c, before);
      ASSERT_TRUE(t) << "no reply over HTTPS";
      EXPECT_EQ(t->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(t->headers["content-type"].rfind(c.content_type, 0), 0u);
      }
      ExpectServing();
    }
  }
  // The long X-A value and the long credentials are both runs of 70,000 a's, so looking for 1,000
  // finds even a shortened copy in the log.
  EXPECT_EQ(plain_->Log().find(std::string(1000, 'a')), std::string::npos);
}

}  // namespace
