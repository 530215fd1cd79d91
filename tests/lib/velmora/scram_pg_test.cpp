// SCRAM-SHA-256 and -PLUS against a real PostgreSQL server: passwords that SASLprep changes or
// refuses log in as the server prepared them, and channel_binding over TLS and plain TCP.
#include <gtest/gtest.h>

#include "conn_env.h"
#include "gotext/quote.h"
#include "rig/pg_cluster.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace velmora {
namespace {

// Roles of this suite log in by scram-sha-256 through their group; the passwords are set
// through psql, so the server computes their stored keys from the same bytes.
class ScramServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig::PgOptions o;
    o.ssl = true;
    o.hba_first = {"host all +vx_h_scram_users 127.0.0.1/32 scram-sha-256"};
    cluster_ = rig::PgCluster::Start(o).release();
    if (!cluster_) return;
    // A database whose encoding is SQL_ASCII takes any bytes in a literal, even invalid UTF-8.
    cluster_->Psql("CREATE ROLE vx_h_scram_users NOLOGIN");
    cluster_->Psql(
        "CREATE DATABASE vx_h_bytes TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' "
        "LC_CTYPE 'C'");
    for (const auto& r : kRoles) {
      cluster_->Psql("SET password_encryption = 'scram-sha-256'; CREATE ROLE " +
                         std::string(r.role) + " LOGIN PASSWORD '" + r.password +
                         "' IN ROLE vx_h_scram_users;",
                     "vx_h_bytes");
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(cluster_, nullptr); }

  struct Role {
    const char* role;
    std::string password;
  };
  static inline const Role kRoles[] = {
      {"vx_h_ascii", "scram-secret"},
      {"vx_h_numeral", "\xe2\x85\xa8"},  // U+2168, SASLprep gives "IX"
      {"vx_h_soft_hyphen",
       "soft\xc2\xad"
       "hyphen"},  // U+00AD, mapped to nothing
      {"vx_h_nbsp",
       "no\xc2\xa0"
       "break"},  // U+00A0, mapped to a space
      {"vx_h_control",
       "bell\x07"
       "char"},  // prohibited: used as given
      {"vx_h_invalid",
       "bad\xff\xfe"
       "utf8"},                                             // not UTF-8: used as given
      {"vx_h_unassigned", "\xf0\x9f\x98\x80\xe2\x85\xa8"},  // U+1F600 then U+2168
  };

  base::Result<std::unique_ptr<Conn>> Open(const std::string& user, const std::string& password,
                                           const std::string& extra) {
    std::string dsn = "host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
                      " dbname=postgres user=" + user + " password=";
    gotext::AppendConnValue(dsn, password);
    dsn += " " + extra;
    auto cfg = ParseConfigIn(dsn, vtest::TestEnv(home_));
    if (!cfg) return cfg.error();
    return Connect(**cfg, base::Deadline::After(std::chrono::seconds(20)));
  }
  static std::string SslInUse(Conn& c) {
    auto v = c.QueryFirstValue("select ssl::text from pg_stat_ssl where pid = pg_backend_pid()");
    if (!v) return "error: " + v.error().message;
    return v->value_or("NULL");
  }

  static rig::PgCluster* cluster_;
  rig::TempDir home_;
};
rig::PgCluster* ScramServer::cluster_ = nullptr;

TEST_F(ScramServer, PasswordsAsTheServerPreparedThem) {
  for (const auto& r : kRoles) {
    SCOPED_TRACE(r.role);
    auto conn = Open(r.role, r.password, "sslmode=disable");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    auto who = (*conn)->QueryFirstValue("select current_user");
    ASSERT_TRUE(who.ok());
    EXPECT_EQ(who->value_or(""), r.role);
    (*conn)->Close();
  }
  // SASLprep makes U+2168 and "IX" one password; the bytes "IX" alone are another.
  auto same = Open("vx_h_numeral", "IX", "sslmode=disable");
  EXPECT_TRUE(same.ok()) << same.error().message;
  auto wrong = Open("vx_h_ascii", "scram-secreT", "sslmode=disable");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsServerError(wrong.error()));
  EXPECT_EQ(SqlState(wrong.error()), "28P01");
  EXPECT_NE(
      wrong.error().message.find("pq: password authentication failed for user \"vx_h_ascii\""),
      std::string::npos)
      << wrong.error().message;
}

TEST_F(ScramServer, ChannelBindingOverTlsAndPlainTcp) {
  const std::string not_bound =
      "pq: channel binding required, but server authenticated client without channel binding";
  const struct {
    const char* name;
    const char* user;
    std::string password;
    std::string extra;
    std::string want_error;  // empty: logs in
    bool want_bound = false;
    const char* want_ssl = "";
  } cases[] = {
      {"TLS, require", "vx_h_ascii", "scram-secret", "sslmode=require channel_binding=require", "",
       true, "true"},
      {"TLS, prefer binds", "vx_h_ascii", "scram-secret", "sslmode=require", "", true, "true"},
      {"TLS, disable", "vx_h_ascii", "scram-secret", "sslmode=require channel_binding=disable", "",
       false, "true"},
      {"TLS, require, non-ASCII password", "vx_h_numeral", "\xe2\x85\xa8",
       "sslmode=verify-full sslrootcert=" + cluster_->ca_cert() + " channel_binding=require", "",
       true, "true"},
      {"plain, prefer", "vx_h_ascii", "scram-secret", "sslmode=disable", "", false, "false"},
      {"plain, require", "vx_h_ascii", "scram-secret", "sslmode=disable channel_binding=require",
       "pq: channel binding required, but SSL not in use"},
      {"TLS, require, md5 role", "vx_md5", "md5-secret", "sslmode=require channel_binding=require",
       not_bound},
      {"TLS, require, cleartext role", "vx_password", "pw-secret",
       "sslmode=require channel_binding=require", not_bound},
      {"TLS, require, trusted role", "vx_trust", "", "sslmode=require channel_binding=require",
       not_bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open(c.user, c.password, c.extra);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message, c.want_error);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ((*conn)->channel_bound(), c.want_bound);
    EXPECT_EQ(SslInUse(**conn), c.want_ssl);
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace velmora
