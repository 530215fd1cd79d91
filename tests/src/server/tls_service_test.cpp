// The real binary serving HTTPS from a web-configuration file, against an OpenSSL client over
// loopback: basic authentication over TLS, TLS versions, client certificates, the handshake's
// deadline, certificate rotation without restart, and TLS files that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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
using testing_tls::ClientOptions;
using testing_tls::TlsConn;

// The certificates are made once for the whole suite and shared by its tests, while each test
// starts exporters of its own with a configuration in its own directory. Tests that need to change
// or damage a file work on a copy.
class TlsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before the line below, as File, Ca and CaKey all read it.
    certs_ = new rig::TempDir();
    const std::string d = certs_->path();
    // The order matters: both CAs must exist before they sign, and the chain stops at the first
    // failure. "stranger" has the same SAN as "client" but another CA, and "intruder" the same CA
    // but another SAN, so a refusal of either has a single cause.
    ok_ = rig::MakeCa(d, "ca") && rig::MakeCa(d, "other_ca") &&
          rig::MakeCertWithSan(Ca(), CaKey(), "server-one", "IP:127.0.0.1", d, "server") &&
          rig::MakeCertWithSan(Ca(), CaKey(), "server-two", "IP:127.0.0.1", d, "server2") &&
          rig::MakeCertWithSan(Ca(), CaKey(), "scraper", "DNS:scraper.test", d, "client") &&
          rig::MakeCertWithSan(Ca(), CaKey(), "intruder", "DNS:intruder.test", d, "intruder") &&
          rig::MakeCertWithSan(File("other_ca.crt"), File("other_ca.key"), "stranger",
                               "DNS:scraper.test", d, "stranger");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test's body, so no test runs without its
  // certificates.
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the certificates"; }

  static std::string File(const std::string& name) { return certs_->File(name); }
  static std::string Ca() { return File("ca.crt"); }
  static std::string CaKey() { return File("ca.key"); }

  // An exporter whose web configuration is `web` (cert and key of "server" unless given).
  static std::unique_ptr<Exporter> Start(const rig::TempDir& dir, const std::string& web,
                                         const std::string& extra_web_yaml = "") {
    // `web` goes into web.yml in `dir`, while `extra_web_yaml` goes into the exporter's own
    // configuration, under its `web:` key, and so needs a two-space indent. Callers declare `dir`
    // before the exporter, so the exporter is destroyed first.
    Options o;
    o.extra_yaml = "web:\n  config_file: " + dir.Write("web.yml", web) + "\n" + extra_web_yaml;
    return std::make_unique<Exporter>(o);
  }
  // `more` carries on the tls_server_config block when its lines are indented by two spaces, and
  // starts a new top-level key when they are not, as basic_auth_users does.
  static std::string Tls(const std::string& more = "") {
    return "tls_server_config:\n  cert_file: " + File("server.crt") +
           "\n  key_file: " + File("server.key") + "\n" + more;
  }
  // Checks the server against the suite's CA and shows no client certificate.
  static ClientOptions Trusting() {
    ClientOptions o;
    o.ca_file = Ca();
    return o;
  }
  // Polls the icon over TLS until it answers or the process ends.
  static bool WaitReady(Exporter& e, const ClientOptions& o) {
    // A process that has ended also satisfies the wait, so a failed start does not cost the full
    // 30 seconds; the second Running check then turns it into a failure. Whatever the status, a
    // whole reply counts as ready, so a 401 from a server with basic authentication will do.
    return rig::Process::WaitFor(
               [&] { return !e.proc().Running() || testing_tls::Get(e.port(), o, "/favicon.ico"); },
               30s) &&
           e.proc().Running();
  }

  // Static because gtest builds a new fixture object for each test, while these must last for the
  // suite.
  static rig::TempDir* certs_;
  static bool ok_;
};

rig::TempDir* TlsService::certs_ = nullptr;
bool TlsService::ok_ = false;

// Covers the announced https address, the certificate served and the credentials check, then plain
// HTTP against the same port.
TEST_F(TlsService, HttpsWithBasicAuthentication) {
  rig::TempDir dir;
  auto e = Start(dir, Tls() + "basic_auth_users:\n  prometheus: " + BcryptHash("pw") + "\n");
  ASSERT_TRUE(WaitReady(*e, Trusting())) << e->proc().Stderr();
  EXPECT_NE(
      e->proc().Stdout().find("Listening and serving velmora_exporter on [https://127.0.0.1:" +
                              std::to_string(e->port()) + "]"),
      std::string::npos)
      << e->proc().Stdout();

  std::string error;
  auto c = TlsConn::Connect(e->port(), Trusting(), &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->PeerCommonName(), "server-one");
  // Both sides are left at their defaults here, so the highest version the client offers must be
  // the one agreed.
  EXPECT_EQ(c->Version(), TLS1_3_VERSION);
  // One kept-alive connection: refused, let in, refused again.
  auto refused = c->Get("/");
  ASSERT_TRUE(refused);
  // The connection must outlive this refusal, as the next two requests go over it. The last one
  // shows that credentials accepted once are not remembered for the connection.
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers["www-authenticate"],
            "Basic realm=\"velmora_exporter\", charset=\"UTF-8\"");
  auto page = c->Get("/", {{"Authorization", BasicHeader("prometheus", "pw")}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>velmora_exporter</h1>"), std::string::npos);
  auto wrong = c->Get("/metrics", {{"Authorization", BasicHeader("prometheus", "pw2")}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  // Plain HTTP on the TLS port gets no HTTP reply.
  auto plain = rig::HttpGet(e->port(), "/favicon.ico");
  // Passes when the request fails outright as well as when it ends in some other status.
  EXPECT_FALSE(plain.ok && plain.status == 200);
}

// Readiness is polled with the full range of 1.2 to 1.3, which overlaps with what each case's
// server accepts. A refusal of the narrower client afterwards is therefore down to the version.
TEST_F(TlsService, TlsVersions) {
  struct Case {
    const char* name;
    std::string web;
    // The range the client offers. Where a connection is expected, client_max is also the version
    // it must end up with: in the control case the client offers 1.2 to 1.3, the server wants at
    // least 1.3, and 1.3 is agreed.
    int client_min, client_max;
    bool connects;
  } cases[] = {
      {"default: TLS 1.2 taken", Tls(), TLS1_2_VERSION, TLS1_2_VERSION, true},
      {"TLS13: 1.2 refused", Tls("  min_version: TLS13\n"), TLS1_2_VERSION, TLS1_2_VERSION, false},
      {"TLS13: 1.3 taken (control)", Tls("  min_version: TLS13\n"), TLS1_2_VERSION, TLS1_3_VERSION,
       true},
      {"max TLS12: 1.3-only client refused", Tls("  max_version: TLS12\n"), TLS1_3_VERSION,
       TLS1_3_VERSION, false},
      {"a TLS 1.2 suite asked for",
       Tls("  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n"
           "  curve_preferences: [CurveP384]\n"),
       TLS1_2_VERSION, TLS1_2_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    auto e = Start(dir, c.web);
    ASSERT_TRUE(WaitReady(*e, Trusting())) << e->proc().Stderr();
    ClientOptions o = Trusting();
    o.min_version = c.client_min;
    o.max_version = c.client_max;
    std::string error;
    auto conn = TlsConn::Connect(e->port(), o, &error);
    // A refused handshake leaves `conn` null, and `error` then holds OpenSSL's reason for the
    // failure message.
    EXPECT_EQ(conn != nullptr, c.connects) << error;
    if (conn) {
      EXPECT_EQ(conn->Version(), c.client_max);
      auto r = conn->Get("/favicon.ico");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
  }
}

// Every case is tried twice, first with TLS 1.3 allowed and then capped at 1.2, because the two
// versions show a refusal at different points.
TEST_F(TlsService, ClientCertificates) {
  const std::string verify =
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + Ca() + "\n";
  struct Case {
    const char* name;
    std::string web;
    std::string cert;  // client certificate's base name, or none
    bool served;
  } cases[] = {
      {"required: none shown", Tls(verify), "", false},
      {"required: one of the CA", Tls(verify), "client", true},
      {"required: one of another CA", Tls(verify), "stranger", false},
      {"if given: none shown",
       Tls("  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + Ca() + "\n"), "",
       true},
      {"if given: one of another CA",
       Tls("  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + Ca() + "\n"),
       "stranger", false},
      {"any: another CA's taken", Tls("  client_auth_type: RequireAnyClientCert\n"), "stranger",
       true},
      {"any: none shown", Tls("  client_auth_type: RequireAnyClientCert\n"), "", false},
      {"allowed SAN", Tls(verify + "  client_allowed_sans: [scraper.test]\n"), "client", true},
      {"SAN not allowed", Tls(verify + "  client_allowed_sans: [scraper.test]\n"), "intruder",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    auto e = Start(dir, c.web);
    ClientOptions o = Trusting();
    // With no name both paths stay empty, and Connect then loads no certificate to show.
    if (!c.cert.empty()) {
      o.cert_file = File(c.cert + ".crt");
      o.key_file = File(c.cert + ".key");
    }
    // Readiness with a certificate the server takes, so that a refusal below is the case's own.
    ClientOptions ready = Trusting();
    // This certificate comes from the suite's CA and carries scraper.test, so it satisfies every
    // configuration in the table, including the one with allowed SANs.
    ready.cert_file = File("client.crt");
    ready.key_file = File("client.key");
    ASSERT_TRUE(WaitReady(*e, ready)) << e->proc().Stderr();
    // In TLS 1.3 the client's side of the handshake ends before the server has judged its
    // certificate: a refusal shows on the first exchange.
    auto r = testing_tls::Get(e->port(), o, "/favicon.ico");
    // Here the handshake may succeed and the read fail, so a refusal is seen as a missing reply.
    EXPECT_EQ(r.has_value() && r->status == 200, c.served);
    // Under TLS 1.2 the server checks the client's certificate before it finishes its own side of
    // the handshake. Connect alone gives the verdict, and no request is needed.
    o.max_version = TLS1_2_VERSION;
    std::string error;
    auto conn12 = TlsConn::Connect(e->port(), o, &error);
    EXPECT_EQ(conn12 != nullptr, c.served) << "TLS 1.2: refused at the handshake itself " << error;
  }
}

// A connection that never begins its handshake is closed at read_header_timeout.
TEST_F(TlsService, TheHandshakeHasADeadline) {
  rig::TempDir dir;
  // The timeout is set in the exporter's own configuration, not in web.yml. At 1 second it leaves
  // ample room within the 10 seconds each connection is given to close.
  auto e = Start(dir, Tls(), "  read_header_timeout: 1s\n");
  ASSERT_TRUE(WaitReady(*e, Trusting())) << e->proc().Stderr();
  auto silent = testing_http::RawConn::Connect(e->port());
  ASSERT_TRUE(silent);
  // Stalls partway through, so the deadline has to cover a handshake that has begun as well as
  // plain silence.
  auto half = testing_http::RawConn::Connect(e->port());
  ASSERT_TRUE(half);
  // The first bytes of a ClientHello record, and no more.
  ASSERT_TRUE(half->Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  EXPECT_TRUE(silent->WaitClosed(10s));
  EXPECT_TRUE(half->WaitClosed(10s));
  // The two stalled connections must not have taken the service down with them.
  EXPECT_TRUE(testing_tls::Get(e->port(), Trusting(), "/favicon.ico")) << "still serving";
}

TEST_F(TlsService, ARenewedCertificateIsServedWithoutRestart) {
  rig::TempDir dir;
  // Copies in the test's own directory, since they are replaced below and the suite's files must
  // stay as they are for other tests.
  const std::string crt = dir.File("live.crt"), key = dir.File("live.key");
  std::filesystem::copy_file(File("server.crt"), crt);
  std::filesystem::copy_file(File("server.key"), key);
  // Relative names, which must lead to the copies lying beside web.yml.
  auto e = Start(dir, "tls_server_config:\n  cert_file: live.crt\n  key_file: live.key\n");
  ASSERT_TRUE(WaitReady(*e, Trusting())) << e->proc().Stderr();
  auto kept = TlsConn::Connect(e->port(), Trusting());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->PeerCommonName(), "server-one");

  // A broken pair first (new certificate, old key): the old certificate stays in use.
  std::filesystem::copy_file(File("server2.crt"), crt + ".new");
  // A rename within one directory replaces the file in a single step, so the exporter cannot read
  // a half-written certificate.
  std::filesystem::rename(crt + ".new", crt);
  // A fixed wait, because the expected result is that the served certificate does not change and
  // there is no new name to poll for. The log line checked below confirms that the broken pair was
  // noticed.
  std::this_thread::sleep_for(1500ms);
  auto during = TlsConn::Connect(e->port(), Trusting());
  ASSERT_TRUE(during);
  EXPECT_EQ(during->PeerCommonName(), "server-one");
  EXPECT_TRUE(e->WaitLog("Keeping the TLS certificate in use")) << e->Log();

  // With the second key in place the pair matches again, and new handshakes should move to it.
  std::filesystem::copy_file(File("server2.key"), key + ".new");
  std::filesystem::rename(key + ".new", key);
  std::string seen;
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] {
        auto c = TlsConn::Connect(e->port(), Trusting());
        // A failed connection leaves this empty and the polling goes on; the last value seen goes
        // into the failure message.
        seen = c ? c->PeerCommonName() : "";
        return seen == "server-two";
      },
      10s))
      << seen;
  EXPECT_TRUE(e->WaitLog("Loaded the changed TLS certificate")) << e->Log();
  // The connection made before goes on with what it began with.
  auto r = kept->Get("/favicon.ico");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The first and the last occurrence are at the same position, so the line was not printed a
  // second time.
  EXPECT_EQ(e->proc().Stdout().find("Listening and serving"),
            e->proc().Stdout().rfind("Listening and serving"))
      << "started once";
}

TEST_F(TlsService, UnusableTlsFilesEndStartUp) {
  rig::TempDir dir;
  const std::string not_pem = dir.Write("not.pem", "hello\n");
  // The first 200 characters end before the certificate's END line, which sets this case apart
  // from a file with no PEM in it at all.
  const std::string truncated =
      dir.Write("cut.crt", rig::ReadFile(File("server.crt")).substr(0, 200));
  // The passphrase is an easily found word, so that the loop below can check that it does not turn
  // up on stderr.
  ASSERT_TRUE(rig::EncryptKeyLegacy(File("server.key"), dir.File("enc.key"), "secret"));
  // Unlike the fixture's Tls, takes both paths, so that one can be bad while the other stays good.
  auto tls = [](const std::string& crt, const std::string& key, const std::string& more = "") {
    return "tls_server_config:\n  cert_file: " + crt + "\n  key_file: " + key + "\n" + more;
  };
  struct Case {
    // `error` is the text expected right after the web.config_file prefix. Some stop short, as
    // "open " does, to leave out the system's or the library's own wording.
    std::string name, web, error;
  } cases[] = {
      {"missing certificate", tls(dir.File("none.crt"), File("server.key")),
       "tls_server_config.cert_file \"" + dir.File("none.crt") + "\": open "},
      {"certificate not PEM", tls(not_pem, File("server.key")),
       "tls_server_config.cert_file \"" + not_pem + "\": no PEM certificate"},
      {"certificate cut short", tls(truncated, File("server.key")),
       "tls_server_config.cert_file \"" + truncated + "\": "},
      {"key not PEM", tls(File("server.crt"), not_pem),
       "tls_server_config.key_file \"" + not_pem + "\": not an unencrypted PEM private key"},
      {"encrypted key", tls(File("server.crt"), dir.File("enc.key")),
       "tls_server_config.key_file \"" + dir.File("enc.key") +
           "\": not an unencrypted PEM private key"},
      {"key of another certificate", tls(File("server.crt"), File("server2.key")),
       "tls_server_config.key_file \"" + File("server2.key") + "\": does not match"},
      {"client CA not PEM",
       tls(File("server.crt"), File("server.key"),
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + not_pem + "\n"),
       "tls_server_config.client_ca_file \"" + not_pem + "\": no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so the path of web.yml in the expected message belongs to this
    // run alone.
    rig::TempDir run;
    auto e = Start(run, c.web);
    // The process is expected to end by itself; no value means that it was still running after 30
    // seconds.
    const auto status = e->proc().Wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    const std::string err = e->proc().Stderr();
    // The whole chain is matched: the setting and path of the web configuration, then the key and
    // path inside it, then the reason.
    const std::string want = "web.config_file \"" + run.File("web.yml") + "\": " + c.error;
    EXPECT_NE(err.find(want), std::string::npos) << "want: " << want << "\nstderr: " << err;
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
}

}  // namespace
