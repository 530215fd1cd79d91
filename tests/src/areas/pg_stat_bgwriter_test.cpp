/*
 * Tests reading the background writer and checkpoint counters at two levels: ScrapePgStatBgwriter,
 * which returns a result structure, and the declared exporter, which turns such figures into
 * samples. Real servers are checked by taking psql readings before and after, while exact values
 * come from views with fixed columns in a schema per case. The scrape first tries one full query
 * and falls back to a compatible one that reads field by field, so the log lines are checked too:
 * they tell which path produced the result.
 */
#include "areas/pg_stat_bgwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

// On every major, where that server keeps each counter.
class PgStatBgwriterMajors : public testing::TestWithParam<int> {};

// The order is fixed: reset, create work, checkpoint, wait for the statistics, first reading,
// scrape, second reading. A checkpoint counted late would otherwise land between the readings and
// blur the bounds.
TEST_P(PgStatBgwriterMajors, ReadsTheRealViewsBetweenTwoPsqlReadings) {
  auto& c = Cluster(GetParam());
  const std::string columns = areas_test::BgwriterPsqlColumns(GetParam());
  c.Psql("SELECT pg_stat_reset_shared('bgwriter')");
  // The new rows leave dirty pages behind, so the checkpoint has buffers to write and
  // BuffersCheckpoint can be expected above zero.
  c.Psql("CREATE TABLE IF NOT EXISTS bgw_fill AS SELECT g FROM generate_series(1, 20000) g");
  c.Psql("CHECKPOINT");
  // The checkpointer counts the checkpoint after it has let the waiting session go.
  ASSERT_TRUE(c.WaitForStatistics(areas_test::CheckpointRequestedSeen(GetParam())));
  auto before = areas_test::PsqlRows(areas_test::SettledPsql(c, columns)).at(0);
  auto db = areas_test::Open(c.Dsn("postgres"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto r = areas::ScrapePgStatBgwriter(*db);
  auto after = areas_test::PsqlRows(c.Psql(columns)).at(0);

  auto got = areas_test::BgwriterCounters(r);
  // psql returns one column more than there are counters: the reset time, which comes last and is
  // read with back() below.
  ASSERT_EQ(before.size(), got.size() + 1);
  for (size_t i = 0; i < got.size(); ++i) {
    // Counters only grow: the scrape lies between the readings taken around it.
    EXPECT_LE(std::stod(before[i]), got[i]) << "column " << i;
    EXPECT_GE(std::stod(after[i]), got[i]) << "column " << i;
  }
  EXPECT_GE(r.CheckpointsReq, 1);
  EXPECT_GT(r.BuffersCheckpoint, 0);
  // Asserted, because the next lines dereference the optional.
  ASSERT_TRUE(r.StatsReset.has_value());
  // No reset happens between the scrape and the later reading, so the two times agree to the
  // second.
  EXPECT_EQ(r.StatsReset->Unix(), std::stoll(after.back()));
  // The lower limit rules out a zero or default time that happened to be passed on.
  EXPECT_GT(r.StatsReset->Unix(), 1700000000);
  // The compatible path could return the same counters, so the absence of these texts is what
  // proves that the full query worked.
  for (const char* bad : {"does not exist", "not supported", "Full bgwriter query failed"}) {
    EXPECT_TRUE(log.Lines(mark, bad).empty()) << bad << "\n--- log:\n" << log.Since(mark);
  }
  EXPECT_EQ(log.Lines(mark, "Successfully collected bgwriter stats").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Majors, PgStatBgwriterMajors, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           // GoogleTest allows only letters, digits and underscores in such a
                           // name; major 17 becomes PostgreSQL17.
                           return "PostgreSQL" + std::to_string(p.param);
                         });

// Views of the test's own in front of the system view: each case gives the view's columns and
// what the scrape must make of them.
struct Case {
  // Also the key into the views map and the tail of the schema name, so it must be unique and
  // usable as an SQL identifier.
  const char* name;
  const char* select;  // the view's SELECT list (no FROM unless given)
  // Ten numbers in the order BgwriterCounters returns them; a field that could not be read is
  // expected as 0.
  std::vector<double> values;
  // Unix seconds, or empty when the scrape must leave the reset time unset.
  std::optional<int64_t> stats_reset;
  std::vector<std::string> log_lines;     // each must appear exactly once
  std::vector<std::string> absent_lines;  // none of these may appear
};

// The first eight columns, each with a different value so that a mix-up of two would show. The
// text ends in a comma, so whatever is appended must begin with another column.
const std::string kAll =
    "11::bigint AS checkpoints_timed, 12::bigint AS checkpoints_req, "
    "1234.5::float8 AS checkpoint_write_time, 6.25::float8 AS checkpoint_sync_time, "
    "15::bigint AS buffers_checkpoint, 16::bigint AS buffers_clean, 17::bigint AS "
    "maxwritten_clean, 18::bigint AS buffers_backend, ";

TEST(PgStatBgwriterCollector, FullAndCompatiblePathsOverViewsOfOurOwn) {
  const std::string no_fsync_missing = "pq: column \"buffers_backend_fsync\" does not exist";
  // Where the full query fails, StatsReset stays empty even if the view has a valid time. The
  // field count in the log includes fields that failed: bad_counter_and_time loses the third and
  // sixth values, yet 10 is logged. Without checkpoints_timed, or without a row, the compatible
  // path stops at once with 0 fields and zeros. A reset time that is text or NULL costs only that
  // time, not the counters, and only the text is logged.
  const std::vector<Case> cases = {
      {"complete",
       nullptr,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 18, 19, 20},
       1704067200,
       {"Successfully collected bgwriter stats: checkpoints_timed=11, checkpoints_req=12, "
        "buffers_alloc=20"},
       {"Attempting compatible bgwriter query"}},
      {"no_fsync_column",
       nullptr,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 18, 0, 20},
       std::nullopt,
       {"Full bgwriter query failed, trying compatible query: " + no_fsync_missing,
        "Attempting compatible bgwriter query",
        "Failed to get bgwriter field buffers_backend_fsync: " + no_fsync_missing,
        "Compatible bgwriter query collected 10 fields successfully"},
       {"Successfully collected bgwriter stats"}},
      {"no_checkpoints_timed",
       nullptr,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       {"Compatible bgwriter query collected 0 fields successfully"},
       {"Failed to get bgwriter field"}},
      {"bad_counter_and_time",
       nullptr,
       {11, 12, 0, 6.25, 15, 0, 17, 18, 19, 20},
       std::nullopt,
       {"Failed to get bgwriter field buffers_clean: pq: COALESCE types text and integer cannot "
        "be matched",
        "Failed to get bgwriter time field checkpoint_write_time: pq: COALESCE types text and "
        "integer cannot be matched",
        "Compatible bgwriter query collected 10 fields successfully"},
       {}},
      {"stats_reset_not_a_time",
       nullptr,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 18, 19, 20},
       std::nullopt,
       {"Failed to parse bgwriter stats_reset time: parsing time \"garbage\""},
       {}},
      {"stats_reset_null",
       nullptr,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 18, 19, 20},
       std::nullopt,
       {},
       {"Failed to parse bgwriter stats_reset time"}},
      {"no_rows",
       nullptr,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       {"Full bgwriter query failed, trying compatible query: sql: no rows in result set",
        "Compatible bgwriter query collected 0 fields successfully"},
       {}},
  };
  // Two cases spell out their columns because they change one inside kAll; the others only vary
  // the end. The half second in the complete case is cut off, giving 1704067200. The no_rows view
  // works by appending WHERE false to the select list, which PostgreSQL accepts without a FROM.
  const std::map<std::string, std::string> views = {
      {"complete", kAll + "19::bigint AS buffers_backend_fsync, 20::bigint AS buffers_alloc, "
                          "'2024-01-01T00:00:00.5Z'::timestamptz AS stats_reset"},
      {"no_fsync_column", kAll + "20::bigint AS buffers_alloc, now() AS stats_reset"},
      {"no_checkpoints_timed",
       "12::bigint AS checkpoints_req, 1.0::float8 AS checkpoint_write_time, "
       "1.0::float8 AS checkpoint_sync_time, 15::bigint AS buffers_checkpoint, "
       "16::bigint AS buffers_clean, 17::bigint AS maxwritten_clean, 18::bigint AS "
       "buffers_backend, 19::bigint AS buffers_backend_fsync, 20::bigint AS buffers_alloc, "
       "now() AS stats_reset"},
      {"bad_counter_and_time",
       "11::bigint AS checkpoints_timed, 12::bigint AS checkpoints_req, "
       "'x'::text AS checkpoint_write_time, 6.25::float8 AS checkpoint_sync_time, "
       "15::bigint AS buffers_checkpoint, 'abc'::text AS buffers_clean, 17::bigint AS "
       "maxwritten_clean, 18::bigint AS buffers_backend, 19::bigint AS buffers_backend_fsync, "
       "20::bigint AS buffers_alloc, now() AS stats_reset"},
      {"stats_reset_not_a_time", kAll + "19::bigint AS buffers_backend_fsync, 20::bigint AS "
                                        "buffers_alloc, 'garbage'::text AS stats_reset"},
      {"stats_reset_null", kAll + "19::bigint AS buffers_backend_fsync, 20::bigint AS "
                                  "buffers_alloc, NULL::timestamptz AS stats_reset"},
      {"no_rows", kAll + "19::bigint AS buffers_backend_fsync, 20::bigint AS buffers_alloc, "
                         "now() AS stats_reset WHERE false"},
  };
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  for (const auto& k : cases) {
    // Puts the case name into each failure message, as the cases share the same assertions.
    SCOPED_TRACE(k.name);
    // A schema per case keeps the views apart, since they all bear the name pg_stat_bgwriter.
    std::string schema = std::string("bgw_") + k.name;
    areas_test::MakeSchema(
        c, schema, "CREATE VIEW " + schema + ".pg_stat_bgwriter AS SELECT " + views.at(k.name));
    auto db = areas_test::Open(areas_test::CompatDsn(c, schema));
    ASSERT_TRUE(db);
    // Taken anew for each case, otherwise a line logged by an earlier case would upset the exact
    // counts below.
    auto mark = log.Mark();
    auto r = areas::ScrapePgStatBgwriter(*db);
    // Exact comparison of doubles is fine here: 1234.5 and 6.25 have exact binary forms, and the
    // rest are small whole numbers.
    EXPECT_EQ(areas_test::BgwriterCounters(r), k.values);
    EXPECT_EQ(r.StatsReset.has_value(), k.stats_reset.has_value());
    // The check above does not stop the test, so both optionals are tested again before either is
    // dereferenced.
    if (r.StatsReset && k.stats_reset) {
      EXPECT_EQ(r.StatsReset->Unix(), *k.stats_reset);
    }
    for (const auto& line : k.log_lines) {
      // Exactly one, so a step that ran or logged twice fails as well as one that did not run.
      EXPECT_EQ(log.Lines(mark, line).size(), 1u) << line << "\n--- log:\n" << log.Since(mark);
    }
    for (const auto& line : k.absent_lines) {
      EXPECT_TRUE(log.Lines(mark, line).empty()) << line << "\n--- log:\n" << log.Since(mark);
    }
  }
}

// Here the view exists but the role may not read it. The scrape must still return a result, with
// zeros and no reset time.
TEST(PgStatBgwriterCollector, ViewHiddenFromTheRoleGivesDefaults) {
  auto& c = Cluster();
  // Held in a named variable so that it lives until the test ends and covers the scrape below.
  areas_test::HiddenView hidden(c, "pg_stat_bgwriter");
  // Needs a role that is subject to permissions; PostgreSQL skips these checks for a superuser,
  // and the view would stay readable.
  auto db = areas_test::Open(areas_test::MonitorDsn(c));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto r = areas::ScrapePgStatBgwriter(*db);
  EXPECT_THAT(areas_test::BgwriterCounters(r), testing::Each(0.0));
  EXPECT_FALSE(r.StatsReset.has_value());
  EXPECT_EQ(log.Lines(mark,
                      "Full bgwriter query failed, trying compatible query: pq: "
                      "permission denied for view pg_stat_bgwriter")
                .size(),
            1u)
      << log.Since(mark);
  // The fallback describes a view that this role cannot read in the same words as one that is
  // missing.
  EXPECT_EQ(
      log.Lines(mark, "pg_stat_bgwriter table does not exist, returning default values").size(),
      1u);
}

// Drops names and labels, so it suits only checks where the order of the families is known.
std::vector<double> SampleValues(const areas_test::VectorSink& sink) {
  std::vector<double> v;
  for (const auto& s : sink.samples) v.push_back(s.value);
  return v;
}

class PgStatBgwriterExporterMajors : public testing::TestWithParam<int> {};

// The exporter's counterpart of the reading test above: the same bounds, applied to the samples
// sent rather than to the result structure.
TEST_P(PgStatBgwriterExporterMajors, EveryFamilyOnceWithTheValuesPsqlShows) {
  auto& c = Cluster(GetParam());
  c.Psql("SELECT pg_stat_reset_shared('bgwriter')");
  c.Psql("CHECKPOINT");
  // The checkpointer counts the checkpoint after it has let the waiting session go.
  ASSERT_TRUE(c.WaitForStatistics(areas_test::CheckpointRequestedSeen(GetParam())));
  const std::string q = areas_test::BgwriterPsqlColumns(GetParam());
  // The query gives a single row, and at(0) throws if there is none instead of reading past the
  // end.
  auto before = areas_test::PsqlRows(areas_test::SettledPsql(c, q)).at(0);
  auto e = areas::Declare<areas::kBgwriterArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);
  auto after = areas_test::PsqlRows(c.Psql(q)).at(0);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kBgwriterArea>());
  // Stops the test on a mismatch; otherwise the loop below could index past the end of a shorter
  // vector.
  ASSERT_EQ(sink.samples.size(), families.size());
  ASSERT_EQ(before.size(), families.size());
  areas_test::ExpectCommonLabels(sink, {});
  std::vector<std::string> names;
  for (const auto& s : sink.samples) names.push_back(s.desc->name);
  // Comparing the whole list checks the order as well as that no family is missing or sent twice.
  EXPECT_EQ(names, families);
  // For example, with readings of 40 before and 42 after, a sample of 40, 41 or 42 passes. The
  // reset time passes too, as it does not move between them.
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_LE(std::stod(before[i]), sink.samples[i].value) << families[i];
    EXPECT_GE(std::stod(after[i]), sink.samples[i].value) << families[i];
  }
  const auto* requested = sink.Find("pg_stat_bgwriter_checkpoints_req_total", {});
  ASSERT_NE(requested, nullptr);
  EXPECT_GE(requested->value, 1);  // the CHECKPOINT above
  // Found by name, so that the check does not depend on the position of this family.
  const size_t reset = areas_test::IndexOf(families, "pg_stat_bgwriter_stats_reset_time");
  EXPECT_EQ(sink.samples[reset].value, std::stod(after[reset]));
}

INSTANTIATE_TEST_SUITE_P(Majors, PgStatBgwriterExporterMajors, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

// A family must not vanish when its source cannot be read, so both halves expect the full number
// of samples.
TEST(PgStatBgwriterExporter, CompatibleAndHiddenPathsStillSendEveryFamily) {
  auto& c = Cluster();
  // No buffers_backend_fsync: the compatible path, which never reads stats_reset.
  areas_test::MakeSchema(
      c, "bgwx_nofsync",
      "CREATE VIEW bgwx_nofsync.pg_stat_bgwriter AS SELECT 11::bigint AS checkpoints_timed, "
      "12::bigint AS checkpoints_req, 1234.5::float8 AS checkpoint_write_time, "
      "6.25::float8 AS checkpoint_sync_time, 15::bigint AS buffers_checkpoint, "
      "16::bigint AS buffers_clean, 17::bigint AS maxwritten_clean, 18::bigint AS "
      "buffers_backend, 20::bigint AS buffers_alloc, now() AS stats_reset");
  {
    auto e = areas::Declare<areas::kBgwriterArea>().New(
        areas_test::Context(areas_test::Open(areas_test::CompatDsn(c, "bgwx_nofsync"))));
    auto sink = areas_test::CollectInto(*e);
    // The first 0 stands for the missing buffers_backend_fsync column and the last for the reset
    // time; buffers_alloc, between them, still carries its 20.
    EXPECT_EQ(SampleValues(sink),
              (std::vector<double>{11, 12, 1234.5, 6.25, 15, 16, 17, 18, 0, 20, 0}));
  }
  {
    // The hiding starts before the exporter is built and lasts until this block closes, so the
    // collection falls inside it.
    areas_test::HiddenView hidden(c, "pg_stat_bgwriter");
    auto e = areas::Declare<areas::kBgwriterArea>().New(
        areas_test::Context(areas_test::Open(areas_test::MonitorDsn(c))));
    auto sink = areas_test::CollectInto(*e);
    EXPECT_EQ(SampleValues(sink),
              std::vector<double>(
                  areas_test::FamilyNames(areas::Declare<areas::kBgwriterArea>()).size(), 0.0));
    areas_test::ExpectCommonLabels(sink, {});
  }
}

}  // namespace
