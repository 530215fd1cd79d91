/*
 * Turns an InstanceConnection into a keyword=value connection string and a masked label, and
 * checks both against exact texts. Each test starts from a fresh Defaults() value and edits a few
 * fields. The later tests hand the result of BuildDSN() to the driver's own parsers, so that
 * quoting is judged by what the driver reads back and not just by how the string looks. Full
 * parses run in a test environment with a temporary home directory.
 */
#include "exporter/instance_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/velmora/conn_env.h"
#include "rig/process.h"
#include "velmora/conn_config.h"
#include "velmora/conn_string.h"

namespace exporter {
namespace {

// Returned by value, so an edit in one case cannot reach the next. Password, TLS fields and
// channel binding stay empty, which is why the plain case shows none of their keywords.
InstanceConnection Defaults() {
  InstanceConnection c;
  c.Name = "local";
  c.Host = "127.0.0.1";
  c.Port = 5432;
  c.User = "postgres";
  c.DBName = "postgres";
  return c;
}

// `edit` is a plain function pointer, so the lambdas in the table cannot capture anything; `name`
// serves the failure message alone.
struct DsnCase {
  const char* name;
  void (*edit)(InstanceConnection&);
  const char* dsn;
  const char* label;
};

// The keywords come in a fixed order: host, port, user, password, dbname, the TLS fields,
// channel_binding. The label is built from the same fields but prints the port as it stands, so
// port -7 is missing from the string and still shows as ":-7" in the label.
const DsnCase kCases[] = {
    {"defaults", [](InstanceConnection&) {},
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"password between user and dbname", [](InstanceConnection& c) { c.Password = "s3cret"; },
     "host=127.0.0.1 port=5432 user=postgres password=s3cret dbname=postgres",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"port zero leaves the keyword out", [](InstanceConnection& c) { c.Port = 0; },
     "host=127.0.0.1 user=postgres dbname=postgres", "postgres:******//127.0.0.1:0/postgres"},
    {"negative port leaves the keyword out", [](InstanceConnection& c) { c.Port = -7; },
     "host=127.0.0.1 user=postgres dbname=postgres", "postgres:******//127.0.0.1:-7/postgres"},
    {"every TLS field in order",
     [](InstanceConnection& c) {
       // Assigned in the reverse of the expected order, as the order in the string is BuildDSN's
       // own.
       c.SSLKey = "/k.key";
       c.SSLCert = "/c.crt";
       c.SSLRootCert = "/root.crt";
       c.SSLMode = "verify-full";
     },
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslmode=verify-full "
     "sslrootcert=/root.crt sslcert=/c.crt sslkey=/k.key",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"channel binding after the TLS fields",
     [](InstanceConnection& c) {
       c.ChannelBinding = "require";
       c.SSLKey = "/k.key";
       c.SSLMode = "require";
     },
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslmode=require sslkey=/k.key "
     "channel_binding=require",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"empty user and database are skipped",
     [](InstanceConnection& c) {
       // The string drops both keywords, while the label keeps its separators around the empty
       // parts.
       c.User.clear();
       c.DBName.clear();
     },
     "host=127.0.0.1 port=5432", ":******//127.0.0.1:5432/"},
    {"only host",
     [](InstanceConnection& c) {
       // Replaces the whole default value, so the port falls back to the struct's own 0 and only
       // the host is left to write.
       c = InstanceConnection();
       c.Host = "db";
     },
     "host=db", ":******//db:0/"},
    {"dsn wins byte for byte",
     [](InstanceConnection& c) {
       c.Password = "x";
       c.DSN = "  postgres://u:p@h:1/d?sslmode=disable ";
     },
     "  postgres://u:p@h:1/d?sslmode=disable ", "postgres:******//127.0.0.1:5432/postgres"},
    {"a value with a blank or a quote is quoted",
     [](InstanceConnection& c) { c.Password = "a b'c"; },
     R"(host=127.0.0.1 port=5432 user=postgres password='a b\'c' dbname=postgres)",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"backslashes are escaped", [](InstanceConnection& c) { c.User = R"(dom\u)"; },
     R"(host=127.0.0.1 port=5432 user='dom\\u' dbname=postgres)",
     R"(dom\u:******//127.0.0.1:5432/postgres)"},
    {"equals signs and other letters stand bare", [](InstanceConnection& c) { c.DBName = "d=bä"; },
     "host=127.0.0.1 port=5432 user=postgres dbname=d=bä", "postgres:******//127.0.0.1:5432/d=bä"},
    {"blanks at the end of the last field stay inside the quotes",
     [](InstanceConnection& c) { c.SSLKey = "k  "; },
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslkey='k  '",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"an empty host is written as two quotes",
     [](InstanceConnection& c) {
       // An empty host is not skipped as an empty user or database is; it keeps its keyword with a
       // quoted empty value.
       c.Host.clear();
       c.Port = 0;
     },
     "host='' user=postgres dbname=postgres", "postgres:******//:0/postgres"},
};

TEST(BuildDsnTest, DsnAndLabel) {
  for (const DsnCase& c : kCases) {
    InstanceConnection conn = Defaults();
    c.edit(conn);
    EXPECT_EQ(conn.BuildDSN(), c.dsn) << c.name;
    EXPECT_EQ(conn.BuildLable(), c.label) << c.name;
  }
}

TEST(BuildDsnTest, LabelNeverShowsThePassword) {
  InstanceConnection c = Defaults();
  // The mask is six asterisks for each of these, the empty password included, so the label does
  // not tell whether one is set.
  for (std::string pw : {"", "hunter2", "******"}) {
    c.Password = pw;
    std::string label = c.BuildLable();
    EXPECT_EQ(label, "postgres:******//127.0.0.1:5432/postgres");
    // Searching for "" succeeds in any string, and "******" is the mask itself, so the search
    // would fail on a correct label; the comparison above covers these two.
    if (!pw.empty() && pw != "******") {
      EXPECT_EQ(label.find(pw), std::string::npos);
    }
  }
}

TEST(BuildDsnTest, DriverReadsTheFieldsBack) {
  InstanceConnection c = Defaults();
  c.Password = "pw";
  c.SSLMode = "require";
  auto settings = velmora::ParseKeywordValue(c.BuildDSN());
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  // The parser returns the dbname keyword under the key "database", and the port as text.
  velmora::Settings want{{"host", "127.0.0.1"}, {"port", "5432"},         {"user", "postgres"},
                         {"password", "pw"},    {"database", "postgres"}, {"sslmode", "require"}};
  EXPECT_EQ(*settings, want);
}

// Values the keyword=value form would cut, unescape or swallow if written bare.
const char* const kAwkwardValues[] = {
    "pa ss", "it's",        "'lead quote",     R"(back\slash)",  R"(ends in \)",   R"(\')",   "''",
    "a=b",   "password=pw", " blanks around ", "tab\tnew\nline", R"(pä ss'w\=rd)", "日本 語",
};

// A fixed environment: no PG* variables and a home without password or service files.
std::shared_ptr<const velmora::ConnConfig> Parse(const std::string& dsn) {
  rig::TempDir home;
  auto cfg = velmora::ParseConfigIn(dsn, vtest::TestEnv(home));
  EXPECT_TRUE(cfg.ok()) << dsn << ": " << cfg.error().message;
  // Null after a recorded failure, so a caller has to check the pointer before using it.
  return cfg.ok() ? *cfg : nullptr;
}

TEST(BuildDsnTest, AwkwardValuesReachTheDriverExactly) {
  for (std::string v : kAwkwardValues) {
    SCOPED_TRACE(v);
    InstanceConnection c = Defaults();
    // The three fields stand side by side in the string, so a value closed wrongly would swallow
    // the next keyword. The value that ends in a backslash needs it doubled, or it would escape
    // the closing quote.
    c.User = v;
    c.Password = v;
    c.DBName = v;
    c.SSLMode = "disable";
    auto cfg = Parse(c.BuildDSN());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->user, v);
    EXPECT_EQ(cfg->password, v);
    EXPECT_EQ(cfg->database, v);
    EXPECT_EQ(cfg->hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(cfg->ports, std::vector<uint16_t>{5432});
    // Nothing of a value may turn into a keyword that would go to the server.
    EXPECT_TRUE(cfg->runtime_params.empty()) << cfg->runtime_params.front().first;
  }
}

// A string the driver refuses repeats itself, masked, in the error text; a text that does not
// change with the password shows nothing of it.
TEST(BuildDsnTest, MaskedErrorTextDoesNotDependOnThePassword) {
  auto errorText = [](const std::string& password) {
    InstanceConnection c = Defaults();
    c.User = "vx password=";  // looks like the start of a quoted password
    c.Password = password;
    c.SSLMode = "bogus";
    rig::TempDir home;
    auto cfg = velmora::ParseConfigIn(c.BuildDSN(), vtest::TestEnv(home));
    // "parsed" lacks the text looked for below, so a string accepted by mistake fails there
    // instead of making all later comparisons agree.
    return cfg.ok() ? std::string("parsed") : cfg.error().message;
  };
  const std::string plain = errorText("plain");
  EXPECT_NE(plain.find(" password=xxxxx dbname=postgres sslmode=bogus`: failed to configure TLS"),
            std::string::npos)
      << plain;
  // The mask has to cover the whole quoted value: one that stopped at the first blank would leave
  // the "ss" of "pa ss" in the text and differ from `plain`.
  for (std::string v : kAwkwardValues) EXPECT_EQ(errorText(v), plain) << v;
}

}  // namespace
}  // namespace exporter
