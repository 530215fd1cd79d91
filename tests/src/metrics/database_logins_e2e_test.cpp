// How the exporter logs in to the databases it reads, as the server's own log tells it: never
// beyond the role's connection limit when that is the exporter's cap, at most once per database
// and scrape, and a database whose log-in the server refuses is tried once, then rests.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "every_database.h"

namespace {

using namespace every_database_test;

constexpr const char* kRejected = "vx_a_rejected";  // first in name order
const std::vector<std::string> kCounted = {"vx_c1", "vx_c2", "vx_c3", "vx_c4", "vx_c5"};

// One cluster per major that logs every log-in and rejects every one to kRejected.
Makeup Logging(int major) {
  std::vector<std::string> names = kCounted;
  names.push_back(kRejected);
  return {.major = major,
          .databases = names,
          .conf = {"log_connections = on"},
          .hba_first = {std::string("host ") + kRejected + " all 127.0.0.1/32 reject"}};
}

// How many log-ins of `role` the server authorized in `log`, by database.
std::map<std::string, int> LoginsOf(const std::string& log, const std::string& role) {
  std::map<std::string, int> out;
  const std::string mark = "connection authorized: user=" + role + " database=";
  for (const std::string& line : LinesWith(log, mark)) {
    const size_t from = line.find(mark) + mark.size();
    const size_t end = line.find(' ', from);
    ++out[line.substr(from, end == std::string::npos ? std::string::npos : end - from)];
  }
  return out;
}

class DatabaseLoginsE2E : public testing::TestWithParam<int> {};

TEST_P(DatabaseLoginsE2E, AtTheRolesLimitEveryDatabaseIsReadWithOneLogInPerScrape) {
  auto& c = SharedCluster(Logging(GetParam()));
  struct Case {
    int cap;  // the exporter's connections at most, and the role's limit
  };
  const Case cases[] = {{1}, {3}};
  for (const Case& tc : cases) {
    SCOPED_TRACE("cap " + std::to_string(tc.cap));
    const std::string role = "vx_cap" + std::to_string(tc.cap);
    c.Psql("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN CONNECTION LIMIT " +
           std::to_string(tc.cap) + " IN ROLE pg_monitor");
    auto exp = NewExporter(c, Listed(kCounted), role, tc.cap);
    ASSERT_TRUE(exp);
    for (int scrape = 0; scrape < 20; ++scrape) {
      SCOPED_TRACE("scrape " + std::to_string(scrape));
      const size_t mark = c.ServerLog().size();
      const Gathered g(exp);
      ASSERT_TRUE(g.ok);
      // Every log-in is in the log once the server has answered on it.
      const std::string log = LogSince(c, mark);
      EXPECT_TRUE(LinesWith(log, "too many connections").empty()) << log;
      EXPECT_TRUE(LinesWith(log, "FATAL").empty()) << log;
      auto logins = LoginsOf(log, role);
      for (const std::string& db : kCounted) {
        EXPECT_EQ(logins[db], 1) << db << "\n" << log;
        ExpectDatabaseRead(g, db);
      }
      EXPECT_LE(logins[kConnected], 1) << log;
      EXPECT_EQ(logins.size(), kCounted.size() + (logins.count(kConnected) ? 1 : 0)) << log;
      for (const char* area :
           {"info", "activity", "bgwriter", "database", "replication", "locks", "sizes"}) {
        EXPECT_EQ(g.Success(area, ""), 1) << area;
      }
    }
  }
}

TEST_P(DatabaseLoginsE2E, ADatabaseThatRejectsTheLogInIsTriedOnceThenRests) {
  auto& c = SharedCluster(Logging(GetParam()));
  const std::string tried = std::string("Skipping database ") + kRejected + ": ";
  const std::string resting =
      std::string("Skipping database ") + kRejected + ": it refused the log-in less than 5m0s ago";
  const std::string rejection = std::string("pg_hba.conf rejects connection for host ") +
                                "\"127.0.0.1\", user \"" + kRole + "\", database \"" + kRejected +
                                "\"";
  const std::string away = std::string(kRejected) + "_away";
  struct Scrape {
    const char* name;
    std::string before;  // run before the scrape
    bool listed;         // the database is there under its name
    bool tries;          // the exporter tries to log in, and the server rejects it
  };
  // A database no longer there rests no more: back, it is tried at once.
  const Scrape scrapes[] = {
      {"first", "", true, true},
      {"second", "", true, false},
      {"third", "", true, false},
      {"renamed away", "ALTER DATABASE " + std::string(kRejected) + " RENAME TO " + away, false,
       false},
      {"back", "ALTER DATABASE " + away + " RENAME TO " + kRejected, true, true},
      {"after it came back", "", true, false},
  };
  const std::vector<std::string> listed = {kRejected, "vx_c1", "vx_c2"};
  auto exp = NewExporter(c, Listed(listed));
  ASSERT_TRUE(exp);
  for (const Scrape& s : scrapes) {
    SCOPED_TRACE(s.name);
    if (!s.before.empty()) c.Psql(s.before);
    const size_t server_mark = c.ServerLog().size();
    const size_t mark = LogCapture::Get().Mark();
    const Gathered g(exp);
    ASSERT_TRUE(g.ok);
    const std::string log = LogSince(c, server_mark);
    EXPECT_EQ(LinesWith(log, rejection).size(), s.tries ? 1u : 0u) << log;
    EXPECT_EQ(LinesWith(log, kRejected).size(), s.tries ? 1u : 0u) << log;
    const auto msgs = areas1_test::Messages(mark);
    const std::string missing =
        std::string("Skipping database ") + kRejected + ": it does not exist";
    EXPECT_EQ(areas1_test::CountPrefix(msgs, tried), 1u);
    EXPECT_EQ(areas1_test::Contains(msgs, resting), s.listed && !s.tries);
    EXPECT_EQ(areas1_test::Contains(msgs, missing), !s.listed);
    if (s.tries) {
      auto lines = LogCapture::Get().Lines(mark, tried);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("pg_hba.conf rejects connection"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].rfind("[DEBUG] ", 0), 0u) << lines[0];
    }
    // Its areas are there at 0 while it is chosen; the databases after it in name order are
    // read.
    if (s.listed) {
      ExpectDatabaseUnread(g, kRejected);
    } else {
      EXPECT_EQ(g.Success("sizes", kRejected), -1);
    }
    ExpectDatabaseRead(g, "vx_c1");
    ExpectDatabaseRead(g, "vx_c2");
    // Not a cut: the scrape warns of nothing.
    EXPECT_TRUE(LogCapture::Get().Lines(mark, "cut short").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, DatabaseLoginsE2E, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

}  // namespace
