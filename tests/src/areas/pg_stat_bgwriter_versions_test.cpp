// Which statement the server's version picks, over views of the test's own on the real server
// (its version() and server_version_num shadowed too): the checkpointer's and pg_stat_io's
// columns on 17 and 18, the background writer's on the others, and the fallback when the one
// picked fails.
#include <gtest/gtest.h>

#include "areas/pg_stat_bgwriter.h"
#include "rig/pg_cluster.h"
#include "src/areas/pg_stat_test_support.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

// 17's and 18's views. Only relations written by others than the checkpointer and the background
// writer count as the backends' writes: 10 and 8 blocks, 2 fsyncs (NULL where not applicable).
const std::string kCheckpointer =
    "CREATE VIEW {s}.pg_stat_checkpointer AS SELECT 11::bigint AS num_timed, 12::bigint AS "
    "num_requested, 1234.5::float8 AS write_time, 6.25::float8 AS sync_time, 15::bigint AS "
    "buffers_written, now() AS stats_reset;"
    "CREATE VIEW {s}.pg_stat_bgwriter AS SELECT 16::bigint AS buffers_clean, 17::bigint AS "
    "maxwritten_clean, 20::bigint AS buffers_alloc, "
    "'2024-01-01T00:00:00Z'::timestamptz AS stats_reset;";
// One write of 18 may cover several blocks: writes stays below the blocks written.
const std::string kIo =
    "CREATE VIEW {s}.pg_stat_io AS SELECT * FROM (VALUES "
    "('client backend', 'relation', 'normal', 4::bigint, 81920::numeric, 2::bigint), "
    "('autovacuum worker', 'relation', 'vacuum', 3, 65536, NULL), "
    "('checkpointer', 'relation', 'normal', 900, 7372800, 900), "
    "('background writer', 'relation', 'normal', 500, 4096000, NULL), "
    "('client backend', 'temp relation', 'normal', 70, 573440, NULL), "
    "('client backend', 'wal', 'normal', 60, 491520, 60)) "
    "v(backend_type, object, context, writes, write_bytes, fsyncs);";
// Velmora's (and 13 to 16's) single view.
const std::string kBgwriter =
    "CREATE VIEW {s}.pg_stat_bgwriter AS SELECT 31::bigint AS checkpoints_timed, 32::bigint AS "
    "checkpoints_req, 33.5::float8 AS checkpoint_write_time, 34.25::float8 AS "
    "checkpoint_sync_time, 35::bigint AS buffers_checkpoint, 36::bigint AS buffers_clean, "
    "37::bigint AS maxwritten_clean, 38::bigint AS buffers_backend, 39::bigint AS "
    "buffers_backend_fsync, 40::bigint AS buffers_alloc, "
    "'2024-01-01T00:00:00Z'::timestamptz AS stats_reset;";

// Fills in the schema name. The template is passed by value, so the constants stay unchanged. The
// search goes on behind the inserted text: with schema x, "{s}.a {s}.b" becomes "x.a {s}.b", the
// search resumes at 1 and finds the next mark at 4.
std::string In(std::string ddl, const std::string& schema) {
  for (size_t at = ddl.find("{s}"); at != std::string::npos;
       at = ddl.find("{s}", at + schema.size())) {
    // 3 is the length of the mark {s}.
    ddl.replace(at, 3, schema);
  }
  return ddl;
}

// The values tell which statement ran, because the older single view holds 31 to 40 and the newer
// views 11 to 20.
TEST(PgStatBgwriterVersions, TheVersionPicksTheStatementAndAFailingOneFallsBack) {
  const std::string no_checkpointer = "pq: relation \"pg_stat_checkpointer\" does not exist";
  // On 17 the backends' writes are the sum of writes, 4 + 3 = 7. On 18 they come from write_bytes
  // in blocks of 8192: 81920 gives 10 and 65536 gives 8, together 18. The large figures in the
  // other pg_stat_io rows would show at once if one were added. The Velmora case carries a
  // checkpointer view with 1 in it, which must be ignored in favour of 31.
  const struct Case {
    const char* name;
    std::string ddl;  // with {s} for the schema
    std::vector<double> values;
    // False where the fallback is taken, as the compatible path leaves the reset time unset
    // although the view has one.
    bool stats_reset;
    std::vector<std::string> log_lines;  // each exactly once
    std::vector<std::string> absent;
  } cases[] = {
      {"pg17",
       areas_test::StockVersionDdl("{s}", 170004) + kCheckpointer + kIo,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 4 + 3, 2, 20},
       true,
       {"Successfully collected bgwriter stats: checkpoints_timed=11, checkpoints_req=12, "
        "buffers_alloc=20"},
       {"Full bgwriter query failed"}},
      {"pg18",
       areas_test::StockVersionDdl("{s}", 180001) + kCheckpointer + kIo,
       {11, 12, 1234.5, 6.25, 15, 16, 17, 10 + 8, 2, 20},
       true,
       {"Successfully collected bgwriter stats: checkpoints_timed=11, checkpoints_req=12, "
        "buffers_alloc=20"},
       {"Full bgwriter query failed"}},
      {"pg16",
       areas_test::StockVersionDdl("{s}", 160004) + kBgwriter,
       {31, 32, 33.5, 34.25, 35, 36, 37, 38, 39, 40},
       true,
       {"Successfully collected bgwriter stats: checkpoints_timed=31, checkpoints_req=32, "
        "buffers_alloc=40"},
       {"Full bgwriter query failed"}},
      {"velmora_beside_the_newer_views",
       areas_test::VelmoraVersionDdl("{s}") + kBgwriter + kIo +
           "CREATE VIEW {s}.pg_stat_checkpointer AS SELECT 1::bigint AS num_timed;",
       {31, 32, 33.5, 34.25, 35, 36, 37, 38, 39, 40},
       true,
       {"Successfully collected bgwriter stats: checkpoints_timed=31, checkpoints_req=32, "
        "buffers_alloc=40"},
       {"Full bgwriter query failed"}},
      {"pg17_without_the_checkpointer_view",
       areas_test::StockVersionDdl("{s}", 170004) + kBgwriter,
       {31, 32, 33.5, 34.25, 35, 36, 37, 38, 39, 40},
       false,
       {"Full bgwriter query failed, trying compatible query: " + no_checkpointer,
        "Attempting compatible bgwriter query",
        "Compatible bgwriter query collected 10 fields successfully"},
       {"Successfully collected bgwriter stats"}},
  };
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string schema = std::string("bgv_") + k.name;
    // The mark is replaced over the joined text, so the version functions and the views land in
    // the same schema.
    areas_test::MakeSchema(c, schema, In(k.ddl, schema));
    // Opened per case, because the schema to look in is part of the DSN.
    auto db = areas_test::Open(areas_test::CompatDsn(c, schema));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto r = areas::ScrapePgStatBgwriter(*db);
    // Equal counters do not tell the two paths apart: the last case yields the same ten numbers
    // through the fallback as pg16 does directly. The reset time and the log lines make the
    // difference.
    EXPECT_EQ(areas_test::BgwriterCounters(r), k.values);
    // An assertion, as the optional is dereferenced next. A mismatch therefore ends the whole
    // test, and later cases are not run.
    ASSERT_EQ(r.StatsReset.has_value(), k.stats_reset);
    if (k.stats_reset) {
      // This is the time in the background writer's view. The checkpointer's view has now() in its
      // place, so a reset time taken from there would fail.
      EXPECT_EQ(r.StatsReset->Unix(), 1704067200);
    }
    for (const auto& line : k.log_lines) {
      EXPECT_EQ(log.Lines(mark, line).size(), 1u) << line << "\n--- log:\n" << log.Since(mark);
    }
    for (const auto& line : k.absent) {
      EXPECT_TRUE(log.Lines(mark, line).empty()) << line << "\n--- log:\n" << log.Since(mark);
    }
  }
}

// A host list of a 15 and a 17: the statements fit the server answering now, also once the first
// host has gone and the pooled connection with it.
TEST(PgStatBgwriterVersions, AHostListOfMixedMajorsIsReadAsTheServerAnsweringNow) {
  // Two clusters of the test's own, since one of them is stopped half way and a shared one would
  // be lost to other tests.
  rig::PgOptions o15, o17;
  o15.major = 15;
  o17.major = 17;
  auto pg15 = rig::PgCluster::Start(o15);
  auto pg17 = rig::PgCluster::Start(o17);
  ASSERT_TRUE(pg15 && pg17);
  pg15->Psql("CHECKPOINT");
  // Three checkpoints here against one on the 15, so that the two servers do not show the same
  // count of requested checkpoints.
  for (int i = 0; i < 3; ++i) pg17->Psql("CHECKPOINT");
  ASSERT_TRUE(pg15->WaitForStatistics(areas_test::CheckpointRequestedSeen(15)));
  ASSERT_TRUE(pg17->WaitForStatistics("SELECT num_requested >= 3 FROM pg_stat_checkpointer"));
  // Hosts and ports pair up by position, which makes the 15 the first choice while it is running.
  auto db = areas_test::Open("host=127.0.0.1,127.0.0.1 port=" + std::to_string(pg15->port()) + "," +
                             std::to_string(pg17->port()) +
                             " user=postgres dbname=postgres sslmode=disable");
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  // The order of this list matters: the first pass needs the 15 alive, and the second stops it.
  for (rig::PgCluster* now : {pg15.get(), pg17.get()}) {
    SCOPED_TRACE(now->major());
    // Stopped only after the first pass has used db, which is not opened again. The second scrape
    // thus starts with a connection to a server that is gone and must move on to the 17 and its
    // statement.
    if (now == pg17.get()) pg15->Stop();
    // The columns differ by major, so the psql query has to follow the server of this pass.
    const std::string columns = areas_test::BgwriterPsqlColumns(now->major());
    auto before = areas_test::PsqlRows(now->Psql(columns)).at(0);
    auto mark = log.Mark();
    auto r = areas::ScrapePgStatBgwriter(*db);
    auto after = areas_test::PsqlRows(now->Psql(columns)).at(0);
    const auto got = areas_test::BgwriterCounters(r);
    // Bounded by the counters, which leaves out the reset time at the end of the psql rows.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(std::stod(before[i]), got[i]) << "column " << i;
      EXPECT_GE(std::stod(after[i]), got[i]) << "column " << i;
    }
    // The statement for 15 names columns that the 17's pg_stat_bgwriter no longer has, so a choice
    // remembered from the first pass would leave this line in the log.
    EXPECT_TRUE(log.Lines(mark, "Full bgwriter query failed").empty()) << log.Since(mark);
  }
}

}  // namespace
