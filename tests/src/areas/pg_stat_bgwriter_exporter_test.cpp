/*
 * Collects the bgwriter area through its declared exporter and checks the samples on a real server
 * of each major, then on a view lacking a column and on a view the role may not read. Live values
 * cannot be predicted, so the collection is placed between two psql readings and must lie within
 * them. In the two degraded cases a family that cannot be read is still sent, with the value 0.
 */
#include "areas/pg_stat_bgwriter.h"

#include <gtest/gtest.h>

#include "src/areas/declared.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;

// Keeps the order in which the samples were sent, which the expected vectors rely on.
std::vector<double> SampleValues(const areas_test::VectorSink& sink) {
  std::vector<double> v;
  for (const auto& s : sink.samples) v.push_back(s.value);
  return v;
}

class PgStatBgwriterExporterMajors : public testing::TestWithParam<int> {};

// The columns psql returns, the samples and the declared families share one order, so a single
// index serves all three.
TEST_P(PgStatBgwriterExporterMajors, EveryFamilyOnceWithTheValuesPsqlShows) {
  auto& c = Cluster(GetParam());
  c.Psql("SELECT pg_stat_reset_shared('bgwriter')");
  c.Psql("CHECKPOINT");
  // The checkpointer counts the checkpoint after it has let the waiting session go.
  ASSERT_TRUE(c.WaitForStatistics(areas_test::CheckpointRequestedSeen(GetParam())));
  const std::string q = areas_test::BgwriterPsqlColumns(GetParam());
  // The earlier reading is the lower bound, so it must be complete before the collection starts.
  auto before = areas_test::PsqlRows(areas_test::SettledPsql(c, q)).at(0);
  auto e = areas::Declare<areas::kBgwriterArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);
  auto after = areas_test::PsqlRows(c.Psql(q)).at(0);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kBgwriterArea>());
  // These sizes are asserted because the loop below indexes all three sequences with one counter.
  ASSERT_EQ(sink.samples.size(), families.size());
  ASSERT_EQ(before.size(), families.size());
  areas_test::ExpectCommonLabels(sink, {});
  std::vector<std::string> names;
  for (const auto& s : sink.samples) names.push_back(s.desc->name);
  EXPECT_EQ(names, families);
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_LE(std::stod(before[i]), sink.samples[i].value) << families[i];
    EXPECT_GE(std::stod(after[i]), sink.samples[i].value) << families[i];
  }
  const auto* requested = sink.Find("pg_stat_bgwriter_checkpoints_req_total", {});
  ASSERT_NE(requested, nullptr);
  EXPECT_GE(requested->value, 1);  // the CHECKPOINT above
  const size_t reset = areas_test::IndexOf(families, "pg_stat_bgwriter_stats_reset_time");
  // A time rather than a counter, so it has to match exactly.
  EXPECT_EQ(sink.samples[reset].value, std::stod(after[reset]));
}

INSTANTIATE_TEST_SUITE_P(Majors, PgStatBgwriterExporterMajors, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "PostgreSQL" + std::to_string(p.param);
                         });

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
    // Of the eleven values expected here two are 0: the ninth, whose column is absent, and the
    // last, the reset time.
    auto e = areas::Declare<areas::kBgwriterArea>().New(
        areas_test::Context(areas_test::Open(areas_test::CompatDsn(c, "bgwx_nofsync"))));
    auto sink = areas_test::CollectInto(*e);
    EXPECT_EQ(SampleValues(sink),
              (std::vector<double>{11, 12, 1234.5, 6.25, 15, 16, 17, 18, 0, 20, 0}));
  }
  {
    // The inner block ends the hiding together with the exporter that was tested under it.
    areas_test::HiddenView hidden(c, "pg_stat_bgwriter");
    auto e = areas::Declare<areas::kBgwriterArea>().New(
        areas_test::Context(areas_test::Open(areas_test::MonitorDsn(c))));
    auto sink = areas_test::CollectInto(*e);
    // Sized from the declaration, so a newly declared family is expected as 0 as well.
    EXPECT_EQ(SampleValues(sink),
              std::vector<double>(
                  areas_test::FamilyNames(areas::Declare<areas::kBgwriterArea>()).size(), 0.0));
    areas_test::ExpectCommonLabels(sink, {});
  }
}

}  // namespace
