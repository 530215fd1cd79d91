// Connection values with blanks, quotes, backslashes, equals signs and other letters, given as
// `connection` keys, through the real program to a real server: they log in as written, and a
// wrong password shows up nowhere.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rig/pg_cluster.h"
#include "src/server/exporter_process.h"

namespace {

using namespace std::chrono_literals;
using testing_exporter::Exporter;
using testing_exporter::Options;

std::string Doubled(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}
// A SQL string literal (backslashes are plain characters) and a SQL identifier.
std::string SqlText(std::string_view s) {
  return Doubled(s, '\'');
}
std::string SqlName(std::string_view s) {
  return Doubled(s, '"');
}
// A single-quoted YAML scalar: only the quote itself is special there.
std::string YamlText(std::string_view s) {
  return Doubled(s, '\'');
}

// How the server checks a role's password. The driver speaks no SASL, so roles whose password
// is stored as a SCRAM-SHA-256 verifier log in by the cleartext method, which the server checks
// against that verifier.
enum class Stored { kMd5, kScram };

const char* GroupOf(Stored s) {
  return s == Stored::kMd5 ? "vx_md5_users" : "vx_scram_users";
}

struct Role {
  Stored stored;
  std::string user, password, dbname;
};

const Role kRoles[] = {
    {Stored::kMd5, "vx md5 ä", R"(pä ss'w\=rd)", R"(db ä'=\x)"},
    {Stored::kMd5, R"(o'neil\=u)", R"(=lead' quote\)", " blank ends "},
    {Stored::kScram, "scrâm user=", R"(ends in \)", R"(d\'b=)"},
    {Stored::kScram, "vx'sc ram", "it's a pass=word", "日本 語"},
};

class ConnectionValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig::PgOptions o;
    o.hba_first = {"host all +vx_md5_users 127.0.0.1/32 md5",
                   "host all +vx_scram_users 127.0.0.1/32 password"};
    cluster_ = rig::PgCluster::Start(o).release();
    if (!cluster_) return;
    cluster_->Psql("CREATE ROLE vx_md5_users; CREATE ROLE vx_scram_users");
    for (const Role& r : kRoles) {
      const std::string encryption = r.stored == Stored::kMd5 ? "md5" : "scram-sha-256";
      cluster_->Psql("SET password_encryption = " + SqlText(encryption) + "; CREATE ROLE " +
                     SqlName(r.user) + " LOGIN PASSWORD " + SqlText(r.password) + " IN ROLE " +
                     GroupOf(r.stored));
      cluster_->Psql("CREATE DATABASE " + SqlName(r.dbname) + " OWNER " + SqlName(r.user));
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(cluster_, nullptr); }

  static Options ExporterFor(const std::string& user, const std::string& password,
                             const std::string& dbname, const std::string& sslmode = "disable") {
    Options o;
    o.level = "debug";
    o.connection_yaml =
        "      host: 127.0.0.1\n      port: " + std::to_string(cluster_->port()) +
        "\n      user: " + YamlText(user) + "\n      password: " + YamlText(password) +
        "\n      dbname: " + YamlText(dbname) + "\n      sslmode: " + sslmode + "\n";
    return o;
  }

  // The value of the one pg_up sample of a scrape, or "" when there is none.
  static std::string PgUp(const std::string& page) {
    std::string value;
    size_t pos = 0;
    while ((pos = page.find("\npg_up{", pos)) != std::string::npos) {
      size_t end = page.find('\n', pos + 1);
      const std::string line = page.substr(pos + 1, end - pos - 1);
      if (!value.empty()) return "more than one pg_up sample";
      value = line.substr(line.rfind(' ') + 1);
      pos = end;
    }
    return value;
  }

  static rig::PgCluster* cluster_;
};

rig::PgCluster* ConnectionValuesTest::cluster_ = nullptr;

TEST_F(ConnectionValuesTest, AwkwardUserPasswordAndDatabaseLogIn) {
  std::vector<std::unique_ptr<Exporter>> exporters;
  for (const Role& r : kRoles) {
    // The verifier is of the kind the case is about.
    EXPECT_EQ(cluster_->Psql("SELECT left(rolpassword, 3) FROM pg_authid WHERE rolname = " +
                             SqlText(r.user)),
              r.stored == Stored::kMd5 ? "md5" : "SCR")
        << r.user;
    exporters.push_back(std::make_unique<Exporter>(ExporterFor(r.user, r.password, r.dbname)));
  }
  for (size_t i = 0; i < exporters.size(); ++i) {
    const Role& r = kRoles[i];
    Exporter& e = *exporters[i];
    SCOPED_TRACE(r.user);
    ASSERT_TRUE(e.WaitReady()) << e.proc().Stderr();
    auto scrape = rig::HttpGet(e.port(), "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    EXPECT_EQ(PgUp(scrape.body), "1") << e.Log();
    // The server saw exactly this user in exactly this database.
    EXPECT_NE(cluster_->Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = " +
                             SqlText(r.user) + " AND datname = " + SqlText(r.dbname)),
              "0");
  }
}

// Every 4-byte piece of `secret` that `text` holds.
std::vector<std::string> PiecesShown(const std::string& text, const std::string& secret) {
  std::vector<std::string> shown;
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 4)) != std::string::npos) shown.push_back(secret.substr(i, 4));
  }
  return shown;
}

TEST_F(ConnectionValuesTest, WrongPasswordShowsNowhere) {
  struct Case {
    const char* name;
    std::string user, password, sslmode;
    const char* failure;  // a text the failure leaves in the log or on standard error
    const char* up;       // the pg_up sample of a scrape; "" when nothing is monitored
  };
  const Case cases[] = {
      {"md5 role", kRoles[0].user, R"(Wq7Z r'\=Kü9Tx)", "disable", "password authentication failed",
       "0"},
      {"scram role", kRoles[2].user, R"(Jm4Y' v\\Hö=2Gd)", "disable",
       "password authentication failed", "0"},
      // Refused before any log-in: the connection string is repeated, masked.
      {"refused connection string", "vx password=", R"(Pk' Ns8Q\=Fé3Lb)", "bogus",
       "failed to configure TLS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs of letters and digits between the odd characters, so that a piece stands out also
    // where a log line escapes quotes and backslashes.
    ASSERT_GE(c.password.size(), 12u);
    Exporter e(ExporterFor(c.user, c.password, "postgres", c.sslmode));
    ASSERT_TRUE(e.WaitReady()) << e.proc().Stderr();
    std::vector<std::string> pages;
    for (const char* path : {"/metrics", "/"}) {
      auto page = rig::HttpGet(e.port(), path);
      ASSERT_EQ(page.status, 200) << path;
      pages.push_back(page.body);
    }
    EXPECT_EQ(PgUp(pages[0]), c.up);
    ASSERT_TRUE(rig::Process::WaitFor(
        [&] { return (e.Log() + e.proc().Stderr()).find(c.failure) != std::string::npos; }, 10s))
        << e.Log() << e.proc().Stderr();
    e.proc().Stop();
    const std::pair<const char*, std::string> outputs[] = {{"log file", e.Log()},
                                                           {"stdout", e.proc().Stdout()},
                                                           {"stderr", e.proc().Stderr()},
                                                           {"metrics page", pages[0]},
                                                           {"landing page", pages[1]}};
    for (const auto& [where, text] : outputs) {
      EXPECT_EQ(PiecesShown(text, c.password), std::vector<std::string>{}) << where << ":\n"
                                                                           << text;
    }
  }
}

}  // namespace
