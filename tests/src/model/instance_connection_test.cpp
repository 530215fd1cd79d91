/*
 * Checks the two strings an InstanceConnection builds: the connection string for the driver and
 * the label with the password masked. A table applies one edit per case to the same default
 * connection and compares both strings exactly. The last tests pass the connection string to the
 * driver's own parser to see which settings come back.
 */
#include "model/instance_connection.h"

#include <gtest/gtest.h>

#include "velmora/conn_string.h"

namespace model {
namespace {

// Password, DSN and the TLS fields stay unset, and unset fields leave no keyword in the connection
// string.
InstanceConnection Defaults() {
  InstanceConnection c;
  c.Name = "local";
  c.Host = "127.0.0.1";
  c.Port = 5432;
  c.User = "postgres";
  c.DBName = "postgres";
  return c;
}

struct DsnCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*edit)(InstanceConnection&);
  const char* dsn;
  const char* label;
};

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
       // Assigned in the reverse of the expected output, which shows that the order comes from
       // BuildDSN.
       c.SSLKey = "/k.key";
       c.SSLCert = "/c.crt";
       c.SSLRootCert = "/root.crt";
       c.SSLMode = "verify-full";
     },
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslmode=verify-full "
     "sslrootcert=/root.crt sslcert=/c.crt sslkey=/k.key",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"empty user and database are skipped",
     [](InstanceConnection& c) {
       c.User.clear();
       c.DBName.clear();
     },
     "host=127.0.0.1 port=5432", ":******//127.0.0.1:5432/"},
    {"only host",
     [](InstanceConnection& c) {
       // Replaces the defaults with an empty connection, so its port of 0 appears in the label but
       // not in the string.
       c = InstanceConnection();
       c.Host = "db";
     },
     "host=db", ":******//db:0/"},
    {"dsn wins byte for byte",
     [](InstanceConnection& c) {
       c.Password = "x";
       // The outer blanks must survive. The label still comes from the separate fields: host h and
       // port 1 do not show up in it.
       c.DSN = "  postgres://u:p@h:1/d?sslmode=disable ";
     },
     "  postgres://u:p@h:1/d?sslmode=disable ", "postgres:******//127.0.0.1:5432/postgres"},
    {"values are not quoted", [](InstanceConnection& c) { c.Password = "a b'c"; },
     "host=127.0.0.1 port=5432 user=postgres password=a b'c dbname=postgres",
     "postgres:******//127.0.0.1:5432/postgres"},
    {"trailing blank of the last field is trimmed", [](InstanceConnection& c) { c.SSLKey = "k  "; },
     "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslkey=k",
     "postgres:******//127.0.0.1:5432/postgres"},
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
  for (std::string pw : {"", "hunter2", "******"}) {
    c.Password = pw;
    std::string label = c.BuildLable();
    EXPECT_EQ(label, "postgres:******//127.0.0.1:5432/postgres");
    // The empty string is found in any text and the mask is part of the label, so neither can be
    // searched for.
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
  // The parser returns dbname under the key "database", and the port as text.
  velmora::Settings want{{"host", "127.0.0.1"}, {"port", "5432"},         {"user", "postgres"},
                         {"password", "pw"},    {"database", "postgres"}, {"sslmode", "require"}};
  EXPECT_EQ(*settings, want);
}

TEST(BuildDsnTest, PasswordWithBlankIsCutWhenReadBack) {
  InstanceConnection c = Defaults();
  // Values are written unquoted, so the string holds "password=two words=x", and the blank ends
  // the password. The "=x" lets the remainder parse as a pair.
  c.Password = "two words=x";
  auto settings = velmora::ParseKeywordValue(c.BuildDSN());
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  EXPECT_EQ(settings->at("password"), "two");
  // The rest becomes a keyword of its own, which the driver would send to the server.
  EXPECT_EQ(settings->at("words"), "x");
}

}  // namespace
}  // namespace model
