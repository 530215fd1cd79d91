/*
 * Tests how pg_stat_replication is read into a collection keyed by application name and client
 * address, and then how the exporter turns it into samples. The collector tests use a real standby
 * for live values and a made-up view for NULLs, repeated keys and unparsable times. Each collector
 * test marks the log before scraping, so that the lines it counts come from its own scrape. The
 * tests without a standby need a cluster to which none is attached, and assert that first.
 */
#include "areas/pg_stat_replication.h"

#include <gtest/gtest.h>

#include "rig/pg_standby.h"
#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

TEST(PgStatReplicationCollector, WithoutAStandbyNothingButTheZeroTotal) {
  auto& c = Cluster();
  ASSERT_EQ(c.Psql("SELECT count(*) FROM pg_stat_replication"), "0");
  auto db = areas_test::Open(c.Dsn("postgres"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatReplication(*db);
  EXPECT_TRUE(coll.Replications.empty());
  EXPECT_EQ(coll.TotalReplicas, 0);
  // The query runs and success is logged even when there are no rows, which tells an empty view
  // apart from the failures tested further down.
  EXPECT_EQ(log.Lines(mark, "Executing pg_stat_replication query").size(), 1u) << log.Since(mark);
  EXPECT_EQ(
      log.Lines(mark, "Successfully collected pg_stat_replication data for 0 replica connections")
          .size(),
      1u);
}

TEST(PgStatReplicationCollector, AStreamingStandby) {
  auto& c = Cluster();
  auto standby = areas_test::StartTcpStandby(c);
  ASSERT_TRUE(standby);
  auto want =
      areas_test::PsqlRows(
          c.Psql("SELECT application_name, client_addr::text, state, "
                 "floor(extract(epoch FROM backend_start))::bigint FROM pg_stat_replication"))
          .at(0);
  auto db = areas_test::Open(c.Dsn("postgres"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatReplication(*db);
  EXPECT_EQ(coll.TotalReplicas, 1);
  ASSERT_EQ(coll.Replications.size(), 1u);
  const auto& [key, r] = *coll.Replications.begin();
  EXPECT_EQ(r.ApplicationName, "standby1");
  EXPECT_EQ(r.ApplicationName, want[0]);
  EXPECT_EQ(r.ClientAddr, "127.0.0.1/32");
  EXPECT_EQ(r.ClientAddr, want[1]);
  EXPECT_EQ(key, want[0] + ":127.0.0.1/32");
  EXPECT_EQ(r.State, "streaming");
  ASSERT_TRUE(r.BackendStart.has_value());
  // Unix() gives whole seconds, which is why the query floors the epoch.
  EXPECT_EQ(r.BackendStart->Unix(), std::stoll(want[3]));
  // Zero is allowed because a NULL lag is read as 0, and an idle standby may report NULL.
  for (double lag : {r.WriteLag, r.FlushLag, r.ReplayLag}) {
    EXPECT_GE(lag, 0);
    EXPECT_LT(lag, 60);
  }
  EXPECT_FALSE(r.SentLsn.empty());
  EXPECT_NE(r.SentLsn.find('/'), std::string::npos) << r.SentLsn;
  // The text looked for ends at write_lag= because the figures after it differ from run to run.
  EXPECT_EQ(log.Lines(mark, "Replication connection: app=" + want[0] +
                                ", client=127.0.0.1/32, state=streaming, write_lag=")
                .size(),
            1u)
      << log.Since(mark);
}

// Builds one SELECT for a made-up view. The arguments are SQL expressions, not plain values, so a
// string needs its own quotes ("'local'") and NULL is passed bare. The same lag goes into all
// three lag columns. Only write_lsn has a value, so one row shows both a set and a NULL LSN.
// backend_start gets no cast here: the caller supplies one, or lets UNION ALL take the type from
// the earlier rows.
std::string Row(const std::string& app, const std::string& addr, const std::string& lag,
                const std::string& backend_start) {
  return "SELECT " + app + "::text AS application_name, " + addr +
         "::inet AS client_addr, NULL::text AS client_hostname, 'streaming'::text AS state, " +
         lag + "::interval AS write_lag, " + lag + "::interval AS flush_lag, " + lag +
         "::interval AS replay_lag, NULL::pg_lsn AS sent_lsn, '0/3000060'::pg_lsn AS write_lsn, "
         "NULL::pg_lsn AS flush_lsn, NULL::pg_lsn AS replay_lsn, " +
         backend_start + " AS backend_start";
}

TEST(PgStatReplicationCollector, RowsOfAViewOfOurOwn) {
  auto& c = Cluster();
  // Four rows: two share a key and differ in lag and start time, one has no address or lag and an
  // unparsable start time, and one has no name but an IPv6 address.
  areas_test::MakeSchema(
      c, "repl_rows",
      "CREATE VIEW repl_rows.pg_stat_replication AS " +
          Row("'standby1'", "'10.1.2.3'", "'0.25 s'", "NULL::text") + " UNION ALL " +
          Row("'standby1'", "'10.1.2.3'", "'0.5 s'", "'2024-01-01T00:00:00.5Z'::text") +
          " UNION ALL " + Row("'local'", "NULL", "NULL", "'garbage'::text") + " UNION ALL " +
          Row("NULL", "'::1'", "'1.25 s'", "NULL"));
  auto db = areas_test::Open(areas_test::CompatDsn(c, "repl_rows"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatReplication(*db);

  // Every row read counts, the repeated key too.
  EXPECT_EQ(coll.TotalReplicas, 4);
  // Three keys from four rows, as the two standby1 rows fall on the same key.
  ASSERT_EQ(coll.Replications.size(), 3u);
  ASSERT_TRUE(coll.Replications.count("standby1:10.1.2.3/32"));
  const auto& s = coll.Replications.at("standby1:10.1.2.3/32");
  // The later row replaces the earlier one: 0.5 is kept, not 0.25, and the start time is the one
  // the first row lacked.
  EXPECT_EQ(s.ReplayLag, 0.5);
  EXPECT_EQ(s.WriteLag, 0.5);
  EXPECT_EQ(s.FlushLag, 0.5);
  ASSERT_TRUE(s.BackendStart.has_value());
  // The half second is dropped: 00:00:00.5 on 2024-01-01 gives 1704067200.
  EXPECT_EQ(s.BackendStart->Unix(), 1704067200);
  // NULL is read differently by column: an LSN becomes an empty string, while a host name, address
  // or application name becomes "unknown".
  EXPECT_EQ(s.SentLsn, "");
  EXPECT_EQ(s.WriteLsn, "0/3000060");
  EXPECT_EQ(s.ClientHostname, "unknown");

  ASSERT_TRUE(coll.Replications.count("local:unknown"));
  const auto& l = coll.Replications.at("local:unknown");
  EXPECT_EQ(l.ClientAddr, "unknown");
  // NULL lags are read as 0.
  EXPECT_EQ(l.WriteLag + l.FlushLag + l.ReplayLag, 0);
  // A start time that cannot be parsed is left unset and logged, but the row itself is kept.
  EXPECT_FALSE(l.BackendStart.has_value());

  // The name "unknown", the separating colon and the address ::1/128 together give three colons in
  // a row.
  ASSERT_TRUE(coll.Replications.count("unknown:::1/128"));
  EXPECT_EQ(coll.Replications.at("unknown:::1/128").ReplayLag, 1.25);

  EXPECT_EQ(log.Lines(mark, "Failed to parse backend start time: parsing time \"garbage\"").size(),
            1u)
      << log.Since(mark);
  // Lags are logged with three decimals. The count stays at one although standby1 has two rows,
  // because the earlier row's lag is 0.25.
  EXPECT_EQ(log.Lines(mark,
                      "Replication connection: app=standby1, client=10.1.2.3/32, "
                      "state=streaming, write_lag=0.500s, flush_lag=0.500s, replay_lag=0.500s")
                .size(),
            1u);
  EXPECT_EQ(
      log.Lines(mark, "Successfully collected pg_stat_replication data for 4 replica connections")
          .size(),
      1u);
}

TEST(PgStatReplicationCollector, HiddenOrBrokenViewGivesTheZeroTotal) {
  auto& c = Cluster();
  auto& log = LogCapture::Get();
  {
    // The hidden view lives in a block of its own, so that it is gone before the next case starts.
    areas_test::HiddenView hidden(c, "pg_stat_replication");
    auto db = areas_test::Open(areas_test::MonitorDsn(c));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatReplication(*db);
    EXPECT_EQ(coll.TotalReplicas, 0);
    EXPECT_TRUE(coll.Replications.empty());
    EXPECT_EQ(
        log.Lines(mark, "pg_stat_replication table does not exist, returning empty collection")
            .size(),
        1u)
        << log.Since(mark);
  }
  {
    // This view exists but has a single column, so the statement fails as a whole. The result is
    // again an empty total, and the log line is what separates this case from a hidden view.
    areas_test::MakeSchema(c, "repl_nolag",
                           "CREATE VIEW repl_nolag.pg_stat_replication AS SELECT application_name "
                           "FROM pg_catalog.pg_stat_replication");
    auto db = areas_test::Open(areas_test::CompatDsn(c, "repl_nolag"));
    ASSERT_TRUE(db);
    auto mark = log.Mark();
    auto coll = areas::ScrapePgStatReplication(*db);
    EXPECT_EQ(coll.TotalReplicas, 0);
    EXPECT_EQ(log.Lines(mark,
                        "Failed to execute pg_stat_replication query: pq: column "
                        "\"client_addr\" does not exist")
                  .size(),
              1u)
        << log.Since(mark);
  }
}

TEST(PgStatReplicationExporter, WithoutAStandbyOnlyTheZeroTotal) {
  auto& c = Cluster();
  // Guards the count of one sample below, which holds only with no standby connected.
  ASSERT_EQ(c.Psql("SELECT count(*) FROM pg_stat_replication"), "0");
  auto e = areas::Declare<areas::kReplicationArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);
  ASSERT_EQ(sink.samples.size(), 1u);
  const auto& s = sink.samples[0];
  EXPECT_EQ(s.desc->name, "pg_stat_replication_total_replicas");
  EXPECT_EQ(s.desc->label_names, (std::vector<std::string>{"instance", "uri"}));
  // The total describes the whole server, so it has the two common labels and none of a standby's.
  EXPECT_EQ(s.label_values,
            (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri}));
  EXPECT_EQ(s.value, 0);
}

TEST(PgStatReplicationExporter, AStreamingStandbyGivesEachOfItsFamiliesAndTheTotal) {
  auto& c = Cluster();
  auto standby = areas_test::StartTcpStandby(c);
  ASSERT_TRUE(standby);
  // Floored to whole seconds, as the exported start time is compared for equality at the end.
  auto started =
      std::stod(c.Psql("SELECT floor(extract(epoch FROM backend_start)) FROM pg_stat_replication"));
  auto e = areas::Declare<areas::kReplicationArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres"))));
  auto sink = areas_test::CollectInto(*e);

  // The total first, then one sample of each family of the standby's record.
  std::vector<std::string> names;
  for (const auto& s : sink.samples) names.push_back(s.desc->name);
  // The declared family order is part of what is checked, with the total in first place.
  EXPECT_EQ(names, areas_test::FamilyNames(areas::Declare<areas::kReplicationArea>()));
  const auto* total = sink.Find("pg_stat_replication_total_replicas", {});
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->value, 1);
  const std::vector<std::string> lag_labels = {"instance", "uri", "application_name", "client_addr",
                                               "state"};
  // The loop builds names such as pg_stat_replication_write_lag_seconds, so the three lag families
  // must share the same labels and range.
  for (const char* lag : {"write", "flush", "replay"}) {
    const std::string name = std::string("pg_stat_replication_") + lag + "_lag_seconds";
    const auto* s = sink.Find(name, {"standby1", "127.0.0.1/32", "streaming"});
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->desc->label_names, lag_labels);
    EXPECT_EQ(s->label_values,
              (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri, "standby1",
                                        "127.0.0.1/32", "streaming"}));
    EXPECT_GE(s->value, 0);
    EXPECT_LT(s->value, 60);
  }
  // Looked up without the state, which is a label of the lag families but not of this one.
  const auto* start =
      sink.Find("pg_stat_replication_backend_start_time", {"standby1", "127.0.0.1/32"});
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->desc->label_names,
            (std::vector<std::string>{"instance", "uri", "application_name", "client_addr"}));
  EXPECT_EQ(start->label_values,
            (std::vector<std::string>{areas_test::kTestInstance, areas_test::kTestUri, "standby1",
                                      "127.0.0.1/32"}));
  EXPECT_EQ(start->value, started);
}

}  // namespace
