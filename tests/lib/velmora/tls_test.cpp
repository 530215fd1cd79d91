/*
 * Checks the driver's TLS behaviour from connection string to live session, against real
 * PostgreSQL clusters and one scripted peer. The fixture starts a cluster and makes the
 * certificate files once, and its tests share them read-only while each gets a home directory of
 * its own. A test builds a DSN, parses it, connects, then asks the server what kind of session it
 * got or compares the error text. Bad key or certificate settings surface while parsing, refusals
 * by a peer while connecting, and the tests keep these two stages apart. The last two tests stand
 * outside the fixture because they need a server that breaks the handshake or has no TLS.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "conn_env.h"
#include "net_helpers.h"
#include "rig/pg_cluster.h"
#include "rig/pg_tls.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace velmora {
namespace {

using base::Result;

// One TLS cluster for the whole suite: its own CA, a server certificate for localhost and
// 127.0.0.1, a second listening address 127.0.0.2 that the certificate does not name, a role
// that logs in by client certificate and a role refused without TLS.
class TlsServer : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Nothing is asserted here: a failed start leaves
  // cluster_ null and failed file making leaves ok_ false, and SetUp turns either into a failure
  // of each test.
  static void SetUpTestSuite() {
    rig::PgOptions o;
    o.ssl = true;
    o.conf = {"listen_addresses = '127.0.0.1,127.0.0.2'"};
    // PostgreSQL takes the first pg_hba.conf record that matches, so these must come before any
    // broader record. hostssl matches TLS connections alone and hostnossl plain ones alone, so
    // vx_sslonly is rejected only without TLS. The cert method also wants the certificate's common
    // name to equal the role.
    o.hba_first = {"hostssl all vx_cert 127.0.0.1/32 cert",
                   "hostnossl all vx_sslonly 127.0.0.1/32 reject"};
    // Static raw pointers own the cluster and the directory, so they live across the fixture
    // objects, one per test, until TearDownTestSuite deletes them.
    cluster_ = rig::PgCluster::Start(o).release();
    if (!cluster_) return;
    cluster_->Psql("CREATE ROLE vx_cert LOGIN; CREATE ROLE vx_sslonly LOGIN;");
    files_ = new rig::TempDir();
    const std::string d = files_->path();
    // The order matters: the "other" CA must exist before it signs "foreign", and client.key
    // before its encrypted copy is made. The chain stops at the first failure, so ok_ is true only
    // when all the files are there.
    ok_ = rig::MakeCa(d, "other") &&
          rig::MakeClientCert(cluster_->ca_cert(), cluster_->ca_key(), "vx_cert", d, "client") &&
          rig::MakeClientCert(d + "/other.crt", d + "/other.key", "vx_cert", d, "foreign") &&
          rig::EncryptKeyLegacy(d + "/client.key", d + "/client_enc.key", "key pass");
  }
  // The pointers go back to null so that a repeated run of the suite can't take a deleted cluster
  // for a running one.
  static void TearDownTestSuite() {
    delete cluster_;
    delete files_;
    cluster_ = nullptr;
    files_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use cluster_
  // and files_ without checking them.
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    ASSERT_TRUE(ok_) << "making certificates failed";
  }

  static std::string File(const std::string& name) { return files_->File(name); }
  // `extra` goes in last and verbatim, so the caller quotes values with spaces itself, as in
  // sslpassword='key pass'.
  std::string Dsn(const std::string& user, const std::string& extra,
                  const std::string& host = "127.0.0.1") const {
    return "host=" + host + " port=" + std::to_string(cluster_->port()) + " user=" + user +
           " dbname=postgres " + extra;
  }
  // Errors of parsing and of connecting come back through the same Result. Tests that must tell
  // the stages apart call ParseConfigIn and Connect themselves. home_ is new for each test, so
  // default certificate files placed there by one test don't reach another.
  Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home_));
    if (!cfg) return cfg.error();
    return Connect(**cfg);
  }
  // "true" when the session runs over TLS, "false" when plain.
  static std::string SslInUse(Conn& c) {
    // Asks the server about its own backend instead of trusting the client's view. A failed query
    // becomes an "error: ..." string, so the caller's comparison fails and shows the reason.
    auto v = c.QueryFirstValue("select ssl::text from pg_stat_ssl where pid = pg_backend_pid()");
    if (!v) return "error: " + v.error().message;
    return v->value_or("NULL");
  }
  // The head of each connect error, up to and including the colon and space, so that a test
  // appends just the reason. The host must be the address dialled, not the name given in the DSN.
  std::string Prefix(const std::string& host, const std::string& user) const {
    return "failed to connect to `host=" + host + " port=" + std::to_string(cluster_->port()) +
           " user=" + user + " database=postgres`: ";
  }

  static rig::PgCluster* cluster_;
  static rig::TempDir* files_;
  static bool ok_;
  rig::TempDir home_;
};

rig::PgCluster* TlsServer::cluster_ = nullptr;
rig::TempDir* TlsServer::files_ = nullptr;
bool TlsServer::ok_ = false;

TEST_F(TlsServer, ModesSucceedOrFailAsTheirVerificationSays) {
  const std::string own = cluster_->ca_cert(), other = File("other.crt");
  const struct {
    std::string mode, root, host;
    bool ok;
    std::string ssl;      // when ok
    std::string failure;  // when not ok: text after the prefix
  } cases[] = {
      {"disable", "", "127.0.0.1", true, "false", ""},
      {"allow", "", "127.0.0.1", true, "false", ""},
      {"prefer", "", "127.0.0.1", true, "true", ""},
      {"prefer", other, "127.0.0.1", true, "true", ""},  // prefer never verifies
      {"require", "", "127.0.0.1", true, "true", ""},
      {"require", "", "127.0.0.2", true, "true", ""},
      {"require", own, "127.0.0.2", true, "true", ""},
      {"require", other, "127.0.0.1", false, "", "tls error tls: failed to verify certificate: "},
      {"require", other, "localhost", false, "", "tls error tls: failed to verify certificate: "},
      {"verify-ca", own, "127.0.0.2", true, "true", ""},
      {"verify-ca", other, "127.0.0.1", false, "", "tls error tls: failed to verify certificate: "},
      {"verify-ca", "", "127.0.0.1", false, "", "tls error tls: failed to verify certificate: "},
      {"verify-full", own, "127.0.0.1", true, "true", ""},
      {"verify-full", own, "localhost", true, "true", ""},
      {"verify-full", own, "127.0.0.2", false, "",
       "tls error tls: failed to verify certificate: IP address mismatch"},
      {"verify-full", other, "127.0.0.1", false, "",
       "tls error tls: failed to verify certificate: "},
  };
  for (const auto& c : cases) {
    std::string dsn = Dsn("vx_trust", "sslmode=" + c.mode, c.host);
    // An empty root leaves the option out altogether, which is a different case from passing an
    // empty value.
    if (!c.root.empty()) dsn += " sslrootcert=" + c.root;
    SCOPED_TRACE(dsn);
    auto conn = Open(dsn);
    if (c.ok) {
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      EXPECT_EQ(SslInUse(**conn), c.ssl);
      continue;
    }
    ASSERT_FALSE(conn.ok()) << "connected although the certificate must be refused";
    const std::string& msg = conn.error().message;
    // "localhost" is named by the address it resolved to.
    std::string host = c.host == "localhost" ? "127.0.0.1" : c.host;
    // Only the start is compared, because most rows stop at "certificate: " and leave the
    // verification reason after it open.
    EXPECT_TRUE(msg.starts_with(Prefix(host, "vx_trust") + c.failure)) << msg;
  }
}

TEST_F(TlsServer, VerifyFullChecksEachHostsOwnName) {
  // The first host's certificate does not name 127.0.0.2, the second attempt's does name
  // 127.0.0.1: the connection is made on the second.
  std::string dsn =
      "host=127.0.0.2,127.0.0.1 port=" + std::to_string(cluster_->port()) +
      " user=vx_trust dbname=postgres sslmode=verify-full sslrootcert=" + cluster_->ca_cert();
  auto conn = Open(dsn);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // host() yields the bare address without a netmask, so it can be compared as plain text. The
  // server itself reports which of its two addresses was reached.
  auto addr = (*conn)->QueryFirstValue("select host(inet_server_addr())");
  ASSERT_TRUE(addr.ok()) << addr.error().message;
  EXPECT_EQ(addr->value_or(""), "127.0.0.1");
}

// "allow" starts with a plain attempt, which the hostnossl record rejects. That refusal is final:
// no TLS attempt follows, although one would get in, as the "prefer" connection at the end shows.
TEST_F(TlsServer, AllowStopsWhenPlainIsRefusedWith28000) {
  // Capturing has to start before Open, since the dial count below is taken from the log lines the
  // driver writes to stdout. loggerLevel=info in the DSN turns those lines on.
  vtest::CaptureStdout out;
  auto conn = Open(Dsn("vx_sslonly", "sslmode=allow loggerLevel=info"));
  std::string log = out.Text();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(SqlState(conn.error()), "28000");
  EXPECT_TRUE(conn.error().message.starts_with(Prefix("127.0.0.1", "vx_sslonly") +
                                               "server error pq: pg_hba.conf rejects connection"))
      << conn.error().message;
  // Only the plain attempt was dialled.
  size_t dials = 0;
  for (size_t at = log.find("dialing server"); at != std::string::npos;
       at = log.find("dialing server", at + 1)) {
    ++dials;
  }
  EXPECT_EQ(dials, 1u) << log;

  // "prefer" begins with TLS, which the hostnossl record doesn't match, so the same role logs in.
  auto prefer = Open(Dsn("vx_sslonly", "sslmode=prefer"));
  ASSERT_TRUE(prefer.ok()) << prefer.error().message;
  EXPECT_EQ(SslInUse(**prefer), "true");
}

// A wrong password for a legacy encrypted key is told as such, also when it happens to decrypt
// into bytes with good padding, as about one password in 256 does.
TEST_F(TlsServer, EveryWrongPasswordOfALegacyKeyIsToldAsSuch) {
  // These settings go straight to ConfigureTls without any connection, which keeps thousands of
  // tries cheap.
  Settings settings = {
      {"sslmode", "require"}, {"sslcert", File("client.crt")}, {"sslkey", File("client_enc.key")}};
  int other = 0;
  std::string seen;
  // At one chance in 256, 2000 passwords give about 8 decryptions with good padding. A run that
  // meets none has odds of roughly 1 in 2500, so the special case is nearly sure to be exercised.
  for (int i = 0; i < 2000; ++i) {
    settings["sslpassword"] = "wrong-" + std::to_string(i);
    auto tls = ConfigureTls(settings, "127.0.0.1", std::nullopt);
    ASSERT_FALSE(tls.ok()) << settings["sslpassword"];
    // Counted, not asserted, so that a failure reports how many passwords went wrong along with
    // the last odd message.
    if (tls.error().message != "x509: decryption password incorrect") {
      ++other;
      seen = tls.error().message;
    }
  }
  EXPECT_EQ(other, 0) << seen;
  // The control: with the same files and only the password changed, the key loads, so the refusals
  // above were due to the password.
  settings["sslpassword"] = "key pass";
  EXPECT_TRUE(ConfigureTls(settings, "127.0.0.1", std::nullopt).ok());
}

// A row can fail at two stages. A non-empty parse_error means ParseConfigIn must refuse it; `ok`
// false with an empty parse_error means the settings parse and Connect fails, as with a
// certificate from a CA the server doesn't know. The absent-file row uses vx_trust, which needs no
// certificate to log in.
TEST_F(TlsServer, ClientCertificates) {
  const std::string crt = File("client.crt"), key = File("client.key");
  const std::string root = " sslrootcert=" + cluster_->ca_cert();
  const struct {
    const char* name;
    std::string user, extra;
    bool ok;
    std::string parse_error;  // reason inside "failed to configure TLS (...)", when parsing fails
  } cases[] = {
      {"plain key", "vx_cert", "sslmode=verify-full sslcert=" + crt + " sslkey=" + key + root, true,
       ""},
      {"no certificate", "vx_cert", "sslmode=require", false, ""},
      {"legacy encrypted key with its password", "vx_cert",
       "sslmode=require sslcert=" + crt + " sslkey=" + File("client_enc.key") +
           " sslpassword='key pass'",
       true, ""},
      {"legacy encrypted key with a wrong password", "vx_cert",
       "sslmode=require sslcert=" + crt + " sslkey=" + File("client_enc.key") +
           " sslpassword=wrong",
       false, "x509: decryption password incorrect"},
      {"legacy encrypted key with an empty password", "vx_cert",
       "sslmode=require sslcert=" + crt + " sslkey=" + File("client_enc.key") + " sslpassword=''",
       false, "x509: decryption password incorrect"},
      {"legacy encrypted key without password", "vx_cert",
       "sslmode=require sslcert=" + crt + " sslkey=" + File("client_enc.key"), false,
       "pq: sslpassword is invalid"},
      {"certificate of another CA", "vx_cert",
       "sslmode=require sslcert=" + File("foreign.crt") + " sslkey=" + File("foreign.key"), false,
       ""},
      {"key of another certificate", "vx_cert",
       "sslmode=require sslcert=" + crt + " sslkey=" + File("foreign.key"), false,
       "tls: private key does not match public key"},
      {"missing certificate file is no error", "vx_trust",
       "sslmode=require sslcert=" + File("absent.crt") + " sslkey=" + File("absent.key"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dsn = Dsn(c.user, c.extra);
    auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home_));
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(cfg.ok());
      // The error quotes the connection string in its masked form, and some rows carry an
      // sslpassword, so the expected text must go through MaskConnString too.
      EXPECT_EQ(cfg.error().message, "cannot parse `" + MaskConnString(dsn) +
                                         "`: failed to configure TLS (" + c.parse_error + ")");
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    auto conn = Connect(**cfg);
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "connected" : conn.error().message);
    if (conn.ok()) {
      auto who = (*conn)->QueryFirstValue("select current_user");
      ASSERT_TRUE(who.ok()) << who.error().message;
      EXPECT_EQ(who->value_or(""), c.user);
    }
  }
}

// With sslinline=true the three options hold PEM text instead of paths. The single quotes are
// needed because PEM contains spaces and line breaks, which would otherwise end the value.
TEST_F(TlsServer, InlinePemTexts) {
  std::string dsn = Dsn("vx_cert", "sslmode=verify-full sslinline=true sslcert='" +
                                       rig::ReadFile(File("client.crt")) + "' sslkey='" +
                                       rig::ReadFile(File("client.key")) + "' sslrootcert='" +
                                       rig::ReadFile(cluster_->ca_cert()) + "'");
  auto conn = Open(dsn);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(SslInUse(**conn), "true");

  // Unusable inline text is refused while parsing, before anything is dialled.
  auto bad = ParseConfigIn(Dsn("vx_trust", "sslmode=require sslinline=true sslrootcert=garbage"),
                           vtest::TestEnv(home_));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.ends_with(
      "failed to configure TLS (pq: couldn't parse pem in sslrootcert)"))
      << bad.error().message;
}

// The DSN names no certificate, and vx_cert gets in only with one, so a successful log-in proves
// that the pair under the home directory was found.
TEST_F(TlsServer, DefaultClientCertificateUnderHome) {
  std::string dir = home_.path() + "/.postgresql";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  rig::TempDir copy;
  // The key is cut to mode 600 because a key file with wider permissions can be refused, see
  // KeyFilePermissionRule.
  ASSERT_EQ(rig::Shell("cp '" + File("client.crt") + "' '" + dir + "/postgresql.crt' && cp '" +
                       File("client.key") + "' '" + dir + "/postgresql.key' && chmod 600 '" + dir +
                       "/postgresql.key'")
                .status,
            0);
  auto conn = Open(Dsn("vx_cert", "sslmode=require"));
  ASSERT_TRUE(conn.ok()) << conn.error().message;

  // The certificate exists but the default key does not: examining the key fails.
  ASSERT_EQ(unlink((dir + "/postgresql.key").c_str()), 0);
  // Parsing alone is enough here. An absent sslcert file is tolerated, as ClientCertificates
  // shows, but once the certificate is found its key must exist.
  auto cfg = ParseConfigIn(Dsn("vx_cert", "sslmode=require"), vtest::TestEnv(home_));
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().message.find("failed to configure TLS (stat " + dir + "/postgresql.key"),
            std::string::npos)
      << cfg.error().message;
}

TEST_F(TlsServer, FilesWithoutUsableContent) {
  rig::TempDir dir;
  std::string text = dir.Write("notpem.txt", "no certificates here\n");
  // With mode 0600 the file passes the permission check when used as sslkey, so that row fails on
  // its content, which is what it tests.
  chmod(text.c_str(), 0600);
  const std::pair<std::string, std::string> cases[] = {
      {"sslmode=require sslrootcert=" + text, "pq: unable to add CA to cert pool"},
      {"sslmode=require sslcert=" + File("client.crt") + " sslkey=" + text,
       "pq: ssh: no key found"},
  };
  for (const auto& [extra, reason] : cases) {
    auto cfg = ParseConfigIn(Dsn("vx_trust", extra), vtest::TestEnv(home_));
    ASSERT_FALSE(cfg.ok()) << extra;
    EXPECT_TRUE(cfg.error().message.ends_with("failed to configure TLS (" + reason + ")"))
        << cfg.error().message;
  }
}

// An unknown name gives -1, which chown reads as "leave the owner unchanged".
uid_t UidOf(const char* name) {
  passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// The rows follow a mask: no bits outside 0640 for a key owned by root, none outside 0600 for
// another owner. Root's 0610 fails on the group execute bit and nobody's 0640 on group read, while
// root's 0440 passes because fewer bits are fine.
TEST_F(TlsServer, KeyFilePermissionRule) {
  // Root is also what lets the test read keys that belong to another user with mode 0600.
  if (geteuid() != 0) GTEST_SKIP() << "changing file owners needs root";
  const struct {
    mode_t mode;
    const char* owner;
    bool accepted;
  } cases[] = {
      {0600, "nobody", true},  {0400, "nobody", true},   {0640, "nobody", false},
      {0604, "nobody", false}, {0600, "postgres", true}, {0644, "postgres", false},
      {0600, "root", true},    {0640, "root", true},     {0440, "root", true},
      {0644, "root", false},   {0660, "root", false},    {0610, "root", false},
  };
  const std::string key_text = rig::ReadFile(File("client.key"));
  for (const auto& c : cases) {
    // The mode appears in decimal in the trace: 0600 shows as 384, 0640 as 416.
    SCOPED_TRACE(std::string(c.owner) + " " + std::to_string(c.mode));
    rig::TempDir dir;
    std::string key = dir.Write("client.key", key_text);
    // The group argument -1 leaves the file's group as it is.
    ASSERT_EQ(chown(key.c_str(), UidOf(c.owner), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
    std::string dsn =
        Dsn("vx_cert", "sslmode=require sslcert=" + File("client.crt") + " sslkey=" + key);
    auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home_));
    if (!c.accepted) {
      ASSERT_FALSE(cfg.ok());
      // The DSN holds no password, so it is expected in the message as written.
      EXPECT_EQ(cfg.error().message,
                "cannot parse `" + dsn +
                    "`: failed to configure TLS (pq: Private key has world access. Permissions "
                    "should be u=rw,g=r (0640) if owned by root, or u=rw (0600), or less)");
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message;
    // vx_cert needs its client certificate to log in, so connecting shows the accepted key was
    // really loaded and used.
    auto conn = Connect(**cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message;
  }
}

// A server that agrees to TLS and then answers the client hello with a fatal handshake-failure
// alert: the failure must come back as a broken connection so the pool retries.
TEST(TlsAlertTest, HandshakeFailureAlertIsABrokenConnection) {
  vtest::Listener listener;
  std::thread server([&] {
    int fd = accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char request[8];
    size_t got = 0;
    // The TLS request of the PostgreSQL protocol is 8 bytes long, and TCP may deliver it in
    // pieces, so reading goes on until all have come.
    while (got < sizeof request) {
      ssize_t n = read(fd, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (write(fd, "S", 1) != 1) {
    }
    char hello[4096];
    // Waits for the client hello to start arriving, so that the alert answers it and doesn't come
    // ahead of it.
    if (read(fd, hello, sizeof hello) <= 0) {
    }
    const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    if (write(fd, alert, sizeof alert) != sizeof alert) {
    }
    // Closes only the sending side, then reads until the client hangs up. Closing a socket with
    // unread input can send a reset, which may discard the alert before the client has read it.
    shutdown(fd, SHUT_WR);
    while (read(fd, hello, sizeof hello) > 0) {
    }
    close(fd);
  });
  rig::TempDir home;
  std::string dsn =
      "host=127.0.0.1 port=" + std::to_string(listener.port()) + " user=u dbname=d sslmode=require";
  auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  auto conn = Connect(**cfg);
  // Joined before the ASSERTs below, since a failing one returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  server.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(IsBadConn(conn.error())) << SqlState(conn.error());
  EXPECT_EQ(conn.error().message,
            "failed to connect to `host=127.0.0.1 port=" + std::to_string(listener.port()) +
                " user=u database=d`: tls error remote error: handshake failure");
}

// A cluster with TLS switched off.
TEST(PlainServerTest, PreferFallsBackToPlainOnTheSameAddress) {
  auto cluster = rig::PgCluster::Start();
  ASSERT_NE(cluster, nullptr);
  rig::TempDir home;
  const std::string port = std::to_string(cluster->port());
  const std::string base = "host=127.0.0.1 port=" + port + " user=vx_trust dbname=postgres ";

  auto cfg = ParseConfigIn(base + "sslmode=prefer loggerLevel=debug", vtest::TestEnv(home));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  // Started after parsing, so the captured text comes from the connecting alone.
  vtest::CaptureStdout out;
  auto conn = Connect(**cfg);
  std::string log = out.Text();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto ssl =
      (*conn)->QueryFirstValue("select ssl::text from pg_stat_ssl where pid = pg_backend_pid()");
  ASSERT_TRUE(ssl.ok()) << ssl.error().message;
  EXPECT_EQ(ssl->value_or(""), "false");
  // Used twice: under "prefer" this text appears only in the log, as the failed TLS attempt before
  // the plain one; under "require" it is the error returned.
  const std::string refused = "failed to connect to `host=127.0.0.1 port=" + port +
                              " user=vx_trust database=postgres`: tls error pq: SSL is not "
                              "enabled on the server";
  // The match runs through the space and line break after the port, so the entry must end right
  // there.
  EXPECT_NE(log.find(refused + " host=127.0.0.1 port=" + port + " \n"), std::string::npos) << log;
  EXPECT_NE(log.find("find instance host=127.0.0.1 port=" + port + " "), std::string::npos) << log;

  // "require" has no plain fallback, so the same refusal ends the connect.
  auto required = ParseConfigIn(base + "sslmode=require", vtest::TestEnv(home));
  ASSERT_TRUE(required.ok());
  auto refused_conn = Connect(**required);
  ASSERT_FALSE(refused_conn.ok());
  EXPECT_EQ(refused_conn.error().message, refused);
}

}  // namespace
}  // namespace velmora
