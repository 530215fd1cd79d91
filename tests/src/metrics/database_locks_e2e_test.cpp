// A scrape of ten databases within its deadline while one of them waits: a table held
// exclusively costs that database its sizes only, in another database or the connected one; a
// database whose log-in waits costs it and those after it, which are named as not reached, as
// are those of the last scrape when the deadline leaves no time to list them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "every_database.h"
#include "rig/table_lock.h"

namespace {

using namespace every_database_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("vx_l" + std::to_string(i));
  return out;
}

// Log-ins to `database` wait while a session renames it in a transaction left open: the
// database's own lock, which every log-in takes, is held.
class LoginLock {
 public:
  LoginLock(rig::PgCluster& c, const std::string& database) : c_(c) {
    session_ = areas1_test::Session(c,
                                    "BEGIN; ALTER DATABASE " + database + " RENAME TO " + database +
                                        "_renaming; SELECT pg_sleep(3600)",
                                    kApp);
    held_ = rig::Process::WaitFor(
        [&] {
          return c_.Psql(
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'object' AND classid = "
                     "'pg_database'::regclass AND mode = 'AccessExclusiveLock' AND granted AND "
                     "objid = (SELECT oid FROM pg_database WHERE datname = '" +
                     database + "')") == "1";
        },
        30s);
    EXPECT_TRUE(held_) << session_->Stderr();
  }
  ~LoginLock() {
    c_.Psql(std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                        "application_name = '") +
            kApp + "'");
  }
  LoginLock(const LoginLock&) = delete;
  LoginLock& operator=(const LoginLock&) = delete;
  bool held() const { return held_; }

 private:
  static constexpr const char* kApp = "vx_login_lock";
  rig::PgCluster& c_;
  std::unique_ptr<rig::Process> session_;
  bool held_ = false;
};

class DatabaseLocksE2E : public testing::TestWithParam<int> {};

TEST_P(DatabaseLocksE2E, OneDatabaseWaitingCostsOnlyWhatItMustWithinTheDeadline) {
  auto& c = SharedCluster({.major = GetParam(), .databases = Names()});
  const std::vector<std::string> names = Names();
  struct Case {
    const char* name;
    const char* database;  // where a table is held, or whose log-in waits
    bool login = false;    // the log-in waits, not a table
    bool warm = false;     // the exporter has read every database once before
    std::chrono::seconds deadline = 5s;
    bool cut = false;  // the scrape lasts until its deadline
    std::vector<std::string> sizes_failed =
        {};                                // databases whose sizes fail ("" the connected one's)
    std::vector<std::string> unread = {};  // databases not read at all
    const char* warning = nullptr;         // what the cut-short warning says, or none
  };
  const Case cases[] = {
      {.name = "a table held in another database", .database = "vx_l4", .sizes_failed = {"vx_l4"}},
      {.name = "a table held in the connected database",
       .database = kConnected,
       .sizes_failed = {""}},
      {.name = "a table held in the connected database, on a later scrape",
       .database = kConnected,
       .warm = true,
       .sizes_failed = {""}},
      {.name = "a table held in the last database",
       .database = "vx_l9",
       .cut = true,
       .sizes_failed = {"vx_l9"},
       .warning = "areas cut: sizes (vx_l9); areas skipped: none"},
      {.name = "a database whose log-in waits",
       .database = "vx_l6",
       .login = true,
       .deadline = 3s,
       .cut = true,
       .unread = {"vx_l6", "vx_l7", "vx_l8", "vx_l9"},
       .warning = "areas cut: none; areas skipped: none; databases not reached: vx_l6, vx_l7, "
                  "vx_l8, vx_l9"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string table =
        tc.database == std::string(kConnected) ? "public.home" : "public.accounts";
    // A fresh exporter: its first scrape knows of no databases read before, unless warmed.
    auto exp = NewExporter(c, All());
    ASSERT_TRUE(exp);
    if (tc.warm) {
      ASSERT_TRUE(Gathered(exp).ok);
    }
    std::unique_ptr<rig::TableLock> table_lock;
    std::unique_ptr<LoginLock> login_lock;
    if (tc.login) {
      login_lock = std::make_unique<LoginLock>(c, tc.database);
      ASSERT_TRUE(login_lock->held());
    } else {
      table_lock = std::make_unique<rig::TableLock>(c, table, tc.database);
      ASSERT_TRUE(table_lock->held());
    }
    const size_t mark = LogCapture::Get().Mark();
    const auto deadline = base::Deadline::After(tc.deadline);
    const Gathered g(exp, deadline);
    const auto ended = Clock::now();
    ASSERT_TRUE(g.ok);
    // Over by the deadline, give or take a cancelled statement's answer.
    EXPECT_LT(ended, deadline.When() + 2s);
    EXPECT_EQ(deadline.Expired(), tc.cut);
    // No statement of the exporter is left waiting for the lock.
    EXPECT_EQ(c.Psql(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                 "'") +
                     areas1_test::kExporterApp + "' AND wait_event_type = 'Lock'"),
              "0");

    for (const std::string& db : names) {
      SCOPED_TRACE(db);
      if (std::count(tc.unread.begin(), tc.unread.end(), db)) {
        ExpectDatabaseUnread(g, db);
        continue;
      }
      const bool failed = std::count(tc.sizes_failed.begin(), tc.sizes_failed.end(), db) > 0;
      if (!failed) {
        ExpectDatabaseRead(g, db);
        continue;
      }
      // pg_stat_user_tables takes no lock on the tables: they are all there.
      EXPECT_EQ(g.Success("sizes", db), 0);
      EXPECT_EQ(g.Success("user_tables", db), 1);
      EXPECT_EQ(g.Success("user_indexes", db), 1);
      EXPECT_TRUE(g.Value("pg_stat_user_tables_seq_scan_total",
                          {{"database", db}, {"schema", "public"}, {"table", "accounts"}}));
      EXPECT_FALSE(g.Value("pg_table_size_bytes",
                           {{"database", db}, {"schema", "public"}, {"table", "accounts"}}));
    }
    const bool connected_failed =
        std::count(tc.sizes_failed.begin(), tc.sizes_failed.end(), "") > 0;
    EXPECT_EQ(g.Success("sizes", ""), connected_failed ? 0 : 1);
    EXPECT_EQ(g.Success("user_tables", kConnected), 1);
    EXPECT_TRUE(g.Value("pg_stat_user_tables_seq_scan_total",
                        {{"database", kConnected}, {"schema", "public"}, {"table", "home"}}));
    EXPECT_EQ(g.Value("pg_table_size_bytes",
                      {{"database", kConnected}, {"schema", "public"}, {"table", "home"}})
                  .has_value(),
              !connected_failed);
    for (const char* area : {"info", "activity", "bgwriter", "database", "replication", "locks"}) {
      EXPECT_EQ(g.Success(area, ""), 1) << area;
    }

    auto warnings = LogCapture::Get().Lines(mark, "Metrics collection cut short");
    if (!tc.warning) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(tc.warning), std::string::npos) << warnings[0];
    if (tc.login) {
      auto skipped =
          LogCapture::Get().Lines(mark, std::string("Skipping database ") + tc.database + ": ");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_NE(skipped[0].find(base::kDeadlineExceededText), std::string::npos) << skipped[0];
    }
  }
}

// A deadline already passed when the scrape starts leaves no time to list the databases: those
// the last scrape read are the ones not reached, their health there at 0.
TEST(DatabaseDeadlineE2E, ADeadlinePassedBeforeTheListingNamesTheDatabasesOfTheLastScrape) {
  auto& c = SharedCluster({.databases = Names()});
  struct Case {
    const char* name;
    bool warm;                        // the exporter has read every database once before
    std::vector<std::string> unread;  // named, their health at 0
    const char* warning;
  };
  const std::string skipped =
      "areas cut: none; areas skipped: info, activity, bgwriter, database, "
      "user_tables, user_indexes, replication, locks, sizes";
  std::string all;
  for (const std::string& db : Names()) all += (all.empty() ? "" : ", ") + db;
  const Case cases[] = {
      {"on the first scrape", false, {}, ""},
      {"after a scrape", true, Names(), "; databases not reached: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto exp = NewExporter(c, All());
    ASSERT_TRUE(exp);
    if (tc.warm) {
      ASSERT_TRUE(Gathered(exp).ok);
    }
    const size_t mark = LogCapture::Get().Mark();
    const Gathered g(exp, base::Deadline::At(base::Deadline::Clock::now() - 1s));
    ASSERT_TRUE(g.ok);
    for (const char* area : {"info", "activity", "sizes"}) EXPECT_EQ(g.Success(area, ""), 0);
    std::set<std::string> with_health = {"", kConnected};
    with_health.insert(tc.unread.begin(), tc.unread.end());
    EXPECT_EQ(g.LabelValues("velmora_exporter_collector_success"), with_health);
    for (const std::string& db : tc.unread) ExpectDatabaseUnread(g, db);
    auto warnings = LogCapture::Get().Lines(mark, "Metrics collection cut short");
    ASSERT_EQ(warnings.size(), 1u);
    const std::string want = skipped + tc.warning + (tc.unread.empty() ? "" : all);
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - want.size()), want) << warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, DatabaseLocksE2E, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

}  // namespace
