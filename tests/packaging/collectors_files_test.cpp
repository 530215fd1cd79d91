// The shipped collectors files load through the exporter's own loader all together (no name of
// one clashes with another's or with a built-in family), and each declares what it is for: the
// versions it runs on, and a head comment saying what it reports, costs and needs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shipped_collectors.h"

namespace {

TEST(ShippedCollectors, LoadTogetherWithTheirVersionRanges) {
  rig::TempDir dir;
  const auto ucs = shipped_test::LoadShipped(dir);
  struct Case {
    const char* file;
    const char* name;
    int64_t first_version;  // the lowest version with a statement
    size_t statements;
    areas::Scope scope;
  } cases[] = {
      {"blocked_sessions.yaml", "pg_blocking_sessions", 0, 1, areas::Scope::kInstance},
      {"idle_in_transaction.yaml", "pg_idle_in_transaction", 0, 1, areas::Scope::kInstance},
      {"indexes.yaml", "pg_index_waste", 0, 1, areas::Scope::kEachDatabase},
      {"sequences.yaml", "pg_sequence_usage", 0, 1, areas::Scope::kEachDatabase},
      {"stat_io.yaml", "pg_stat_io", 160000, 2, areas::Scope::kInstance},
      {"stat_wal.yaml", "pg_stat_wal", 140000, 2, areas::Scope::kInstance},
      {"table_bloat.yaml", "pg_table_bloat_estimate", 0, 1, areas::Scope::kEachDatabase},
      {"xmin_holders.yaml", "pg_xmin_holder", 0, 1, areas::Scope::kInstance},
  };
  ASSERT_EQ(ucs.size(), std::size(cases)) << "one collector a file, each listed here";
  std::map<std::string, const areas::UserCollector*> by_name;
  for (const auto& s : ucs) by_name[s.name] = &s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(by_name.count(c.name));
    const areas::UserCollector& s = *by_name[c.name];
    EXPECT_EQ(s.file, dir.File(c.file));
    ASSERT_EQ(s.queries.size(), c.statements);
    EXPECT_EQ(s.queries.front().min_version, c.first_version);
    EXPECT_EQ(s.queries.back().max_version, std::numeric_limits<int64_t>::max())
        << "every later version runs it";
    EXPECT_EQ(s.scope, c.scope);
    EXPECT_GT(s.max_series, 0u) << "bounded on any server";
    const std::string text = rig::ReadFile(s.file);
    for (const char* said : {"# Cost:", "# Rights:"}) {
      EXPECT_NE(text.find(said), std::string::npos) << said;
    }
  }
  // pg_stat_wal's write and sync columns stop at 18, pg_stat_io's op_bytes too.
  for (const char* name : {"pg_stat_wal", "pg_stat_io"}) {
    ASSERT_TRUE(by_name.count(name));
    EXPECT_EQ(by_name[name]->queries.front().max_version, 180000) << name;
    EXPECT_EQ(by_name[name]->queries.back().min_version, 180000) << name;
  }
}

TEST(ShippedCollectors, ABuiltInFamilyNameIsRefusedBesideThem) {
  // The check the shipped files pass is a real one: one more file taking a built-in family's
  // name, or a shipped collector's, stops the loading.
  struct Case {
    const char* name;
    const char* family;
    const char* said;
  } cases[] = {
      {"extra_one", "pg_up", "pg_up"},
      {"pg_stat_io", "extra_reads", "pg_stat_io"},
      {"extra_two", "pg_stat_io_reads_total", "pg_stat_io_reads_total"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::TempDir dir;
    auto paths = shipped_test::CopyShipped(dir);
    paths.push_back(dir.Write(
        "zz_extra.yaml", std::string("collectors:\n  - name: ") + c.name +
                             "\n    query: SELECT 1 AS v\n    metrics:\n      - {column: v, usage: "
                             "gauge, name: " +
                             c.family + "}\n"));
    ::chmod(paths.back().c_str(), 0644);
    auto loaded = exporter::LoadCollectors(paths);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message.find(c.said), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find("zz_extra.yaml"), std::string::npos)
        << loaded.error().message;
  }
}

}  // namespace
