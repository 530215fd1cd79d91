// The databases read follow the instance from scrape to scrape: one created appears, one dropped
// goes, one renamed follows, and the exporter holds no connection that would stand in the way of
// those changes right after a scrape; beyond the limit, the first databases in name order are
// read and the warning says so once per change.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "every_database.h"

namespace {

using namespace every_database_test;

std::set<std::string> With(std::set<std::string> names, const std::string& also) {
  names.insert(also);
  return names;
}

class DatabaseChangesE2E : public testing::TestWithParam<int> {};

TEST_P(DatabaseChangesE2E, ADatabaseCreatedDroppedOrRenamedRightAfterAScrapeIsFollowed) {
  auto& c = SharedCluster({.major = GetParam(), .databases = {"vx_keep", "vx_drop", "vx_old"}});
  struct Step {
    const char* name;
    std::set<std::string> read;      // the databases read besides the connected one
    std::vector<std::string> after;  // run right after the scrape: each succeeds
  };
  const Step steps[] = {
      {"as made",
       {"vx_keep", "vx_drop", "vx_old"},
       {"DROP DATABASE vx_drop", "ALTER DATABASE vx_old RENAME TO vx_new",
        "CREATE DATABASE vx_copy TEMPLATE vx_keep",
        std::string("CREATE DATABASE vx_fresh TEMPLATE ") + kTemplate}},
      {"changed",
       {"vx_keep", "vx_new", "vx_copy", "vx_fresh"},
       {"DROP DATABASE vx_copy", "ALTER DATABASE vx_new RENAME TO vx_old", "DROP DATABASE vx_fresh",
        "CREATE DATABASE vx_drop TEMPLATE vx_keep"}},
      {"changed back", {"vx_keep", "vx_drop", "vx_old"}, {}},
  };
  auto exp = NewExporter(c, All());
  ASSERT_TRUE(exp);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Gathered g(exp);
    ASSERT_TRUE(g.ok);
    // Every per-table family and the health follow the databases of the instance.
    EXPECT_EQ(g.LabelValues("pg_stat_user_tables_seq_scan_total"), With(step.read, kConnected));
    EXPECT_EQ(g.LabelValues("pg_stat_user_indexes_idx_scan_total"), With(step.read, kConnected));
    EXPECT_EQ(g.LabelValues("pg_table_size_total_bytes"), With(step.read, kConnected));
    EXPECT_EQ(g.LabelValues("velmora_exporter_collector_success"),
              With(With(step.read, kConnected), ""));
    for (const std::string& db : step.read) ExpectDatabaseRead(g, db);
    // Closed by the time the scrape is over, so nothing waits for it.
    EXPECT_EQ(OtherDatabaseSessions(c), "0");
    for (const std::string& sql : step.after) {
      auto r = c.TryPsql(sql);
      EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, DatabaseChangesE2E, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

// Byte order puts the upper-case name first, whatever the collation says.
const std::vector<std::string> kLimited = {"vx_e", "vx_a", "vx_D", "vx_c", "vx_b"};

TEST(DatabaseLimitE2E, TheFirstDatabasesInNameOrderAreReadAndEachChangeIsToldOnce) {
  auto& c = SharedCluster({.databases = kLimited});
  struct Step {
    const char* name;
    std::vector<std::string> before;  // run before the scrape
    std::vector<std::string> read;    // in the order read
    const char* warning;              // the one warning, or none
  };
  const std::string copy = std::string(" TEMPLATE ") + kTemplate;
  const Step steps[] = {
      {"five over a limit of three",
       {},
       {"vx_D", "vx_a", "vx_b"},
       "Skipping 2 databases beyond the per_database_limit of 3, from vx_c on in name order"},
      {"the same again", {}, {"vx_D", "vx_a", "vx_b"}, nullptr},
      {"one more",
       {"CREATE DATABASE vx_f" + copy},
       {"vx_D", "vx_a", "vx_b"},
       "Skipping 3 databases beyond the per_database_limit of 3, from vx_c on in name order"},
      {"one more before the limit's end",
       {"CREATE DATABASE \"vx_B\"" + copy},
       {"vx_B", "vx_D", "vx_a"},
       "Skipping 4 databases beyond the per_database_limit of 3, from vx_b on in name order"},
      {"within the limit",
       {"DROP DATABASE vx_f", "DROP DATABASE \"vx_B\"", "DROP DATABASE vx_c", "DROP DATABASE vx_e"},
       {"vx_D", "vx_a", "vx_b"},
       "Every chosen database is read again: within the per_database_limit of 3"},
      {"still within", {}, {"vx_D", "vx_a", "vx_b"}, nullptr},
      {"beyond again",
       {"CREATE DATABASE vx_c" + copy, "CREATE DATABASE vx_e" + copy},
       {"vx_D", "vx_a", "vx_b"},
       "Skipping 2 databases beyond the per_database_limit of 3, from vx_c on in name order"},
  };
  auto exp = NewExporter(c, All(3));
  ASSERT_TRUE(exp);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const std::string& sql : step.before) c.Psql(sql);
    const size_t mark = LogCapture::Get().Mark();
    const Gathered g(exp);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(CollectedInOrder(mark), step.read);
    const std::set<std::string> read(step.read.begin(), step.read.end());
    EXPECT_EQ(g.LabelValues("pg_stat_user_tables_seq_scan_total"), With(read, kConnected));
    EXPECT_EQ(g.LabelValues("velmora_exporter_collector_success"),
              With(With(read, kConnected), ""));
    for (const std::string& db : step.read) ExpectDatabaseRead(g, db);
    auto warnings = LogCapture::Get().Lines(mark, "per_database_limit");
    if (!step.warning) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[WARNING] ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(std::string("]:  ") + step.warning), std::string::npos)
        << warnings[0];
  }
}

}  // namespace
