// Which statement of a user's collector runs, as the server's own statement log shows it: on
// every major exactly the one whose version range holds the server's version, none at all for a
// collector without such a range or with a predicate that is false (then no samples and no health
// samples either), and a predicate that turns true switches its collector on at the next scrape.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/areas/collector_support.h"

namespace collector_test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A collector whose statements tell themselves apart: each sends its own number and carries a
// marker of its own that the statement log shows.
UserCollector Ranged(const std::string& name,
                     const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  UserCollector s = MakeCollector(name, "", {Gauge("which", name + "_which")});
  s.queries.clear();
  for (size_t i = 0; i < ranges.size(); ++i) {
    s.queries.push_back({ranges[i].first, ranges[i].second,
                         fmt::format("SELECT {} AS which /* {}_q{} */", i, name, i)});
  }
  return s;
}

std::string Marker(const std::string& name, size_t query) {
  return fmt::format("{}_q{}", name, query);
}

class CollectorVersions : public testing::TestWithParam<int> {};

TEST_P(CollectorVersions, ExactlyTheStatementOfTheServersRangeRuns) {
  const int major = GetParam();
  rig::PgCluster& c = LoggedCluster(major);
  const int64_t v = std::stoll(c.Psql("SHOW server_version_num"));
  ASSERT_EQ(v / 10000, major);
  const int64_t m = major * 10000;
  const struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::optional<size_t> runs;  // which statement runs; none: the collector is off
  } cases[] = {
      {"vx_by_major",
       {{0, 140000}, {140000, 170000}, {170000, 180000}, {180000, kMax}},
       major < 14   ? 0u
       : major < 17 ? 1u
       : major < 18 ? 2u
                    : 3u},
      {"vx_own_major", {{0, m}, {m, m + 10000}, {m + 10000, kMax}}, 1u},
      {"vx_exactly_its_version", {{v, v + 1}}, 0u},
      {"vx_up_to_its_version", {{0, v}}, std::nullopt},
      {"vx_from_after_it", {{v + 1, kMax}}, std::nullopt},
      {"vx_other_majors_only", {{0, m}, {m + 10000, kMax}}, std::nullopt},
  };
  Declared d;
  for (const Case& k : cases) d.Add(Ranged(k.name, k.ranges));
  auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
  StatementLog log(c);
  auto sink = Scrape(*exp);
  ASSERT_EQ(sink->Find("pg_up", {})->value, 1);
  ASSERT_TRUE(log.Settle());
  size_t on = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string family = std::string(k.name) + "_which";
    if (k.runs) {
      ++on;
      EXPECT_EQ(SamplesOf(*sink, family),
                (std::vector<Got>{{family, {}, ValueText(static_cast<double>(*k.runs))}}));
      EXPECT_EQ(Health(*sink, kSuccess, k.name), 1);
      EXPECT_EQ(Health(*sink, kDropped, k.name), 0);
      EXPECT_TRUE(Health(*sink, kDuration, k.name).has_value());
    } else {
      EXPECT_EQ(SamplesOf(*sink, family), std::vector<Got>{});
      EXPECT_FALSE(HasHealth(*sink, k.name)) << "an off collector has health samples";
    }
    for (size_t q = 0; q < k.ranges.size(); ++q) {
      EXPECT_EQ(log.Logged(Marker(k.name, q)), k.runs == q ? 1u : 0u) << "statement " << q;
    }
  }
  // Every collector on began its transaction; one off began none.
  EXPECT_EQ(log.Logged("BEGIN READ ONLY"), on);
}

INSTANTIATE_TEST_SUITE_P(Majors, CollectorVersions, testing::ValuesIn(rig::Majors()), MajorName);

TEST(CollectorPredicate, OffUntilItsPredicateHoldsThenOnAtTheNextScrape) {
  rig::PgCluster& c = LoggedCluster(15);
  // Each statement reads what its predicate waits for: run too early it would fail.
  const struct Case {
    const char* name;
    std::string predicate;
    std::string sql;   // without its marker
    std::string made;  // what makes the predicate hold
    double value;
    std::chrono::nanoseconds min_interval{0};
  } cases[] = {
      {"vx_when_extension",
       "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_buffercache')",
       "SELECT (count(*) > 0)::int AS n FROM pg_buffercache", "CREATE EXTENSION pg_buffercache", 1},
      {"vx_when_table", "SELECT to_regclass('public.vx_switch') IS NOT NULL",
       "SELECT sum(n) AS n FROM vx_switch",
       "CREATE TABLE vx_switch (n int); INSERT INTO vx_switch VALUES (4), (5)", 9},
      // A collector that is off keeps nothing for its min_interval.
      {"vx_when_view_kept", "SELECT to_regclass('public.vx_switch_view') IS NOT NULL",
       "SELECT n FROM vx_switch_view", "CREATE VIEW vx_switch_view AS SELECT 7 AS n", 7, 1h},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string marker = Marker(k.name, 0);
    UserCollector uc = MakeCollector(k.name, k.sql + " /* " + marker + " */",
                                     {Gauge("n", std::string(k.name) + "_n")});
    uc.predicate = k.predicate;
    uc.min_interval = k.min_interval;
    Declared d;
    d.Add(std::move(uc));
    auto exp = NewExporter(areas_test::Open(Dsn(c)), d);
    StatementLog log(c);
    const std::string family = std::string(k.name) + "_n";
    for (int i = 0; i < 2; ++i) {
      auto off = Scrape(*exp);
      EXPECT_EQ(off->Find("pg_up", {})->value, 1);
      EXPECT_EQ(SamplesOf(*off, family), std::vector<Got>{}) << "scrape " << i;
      EXPECT_FALSE(HasHealth(*off, k.name)) << "scrape " << i;
    }
    EXPECT_EQ(log.Runs(marker), 0u);
    // The predicate ran at each scrape, inside the collector's transaction.
    EXPECT_EQ(log.Runs(k.predicate), 2u);

    c.Psql(k.made);
    auto on = Scrape(*exp);
    EXPECT_EQ(Health(*on, kSuccess, k.name), 1);
    EXPECT_EQ(Health(*on, kDropped, k.name), 0);
    EXPECT_EQ(SamplesOf(*on, family), (std::vector<Got>{{family, {}, ValueText(k.value)}}));
    EXPECT_EQ(log.Runs(marker), 1u);
  }
}

}  // namespace
}  // namespace collector_test
