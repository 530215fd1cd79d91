// The shipped collectors run by the exporter against real servers of every major the rig has,
// as a role with the rights their files document (pg_monitor, and pg_read_all_data or SELECT
// grants where stated), with fixtures that give each of them rows: their values equal what psql
// reads of the same facts through other SQL, and a server outside a collector's versions is sent
// none of its statements.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "areas/collector.h"
#include "metrics/velmora_exporter.h"
#include "rig/table_lock.h"
#include "shipped_collectors.h"
#include "src/areas/pg_stat_test_support.h"

namespace {

using namespace std::chrono_literals;

struct Sink : areas_test::VectorSink {
  Sink() { set_deadline(base::Deadline::After(60s)); }
  // The one sample of `family` whose labels after instance and uri begin with `head`.
  const expo::Sample* Starting(const std::string& family,
                               const std::vector<std::string>& head) const {
    const expo::Sample* found = nullptr;
    for (const auto* s : Named(family)) {
      if (s->label_values.size() < head.size() + 2) continue;
      if (!std::equal(head.begin(), head.end(), s->label_values.begin() + 2)) continue;
      EXPECT_EQ(found, nullptr) << "two samples of " << family;
      found = s;
    }
    return found;
  }
  double Health(const std::string& area) const {
    const auto* s = Find("velmora_exporter_collector_success", {area});
    return s ? s->value : -1;
  }
};

double Num(const std::string& text) {
  return text.empty() ? -1 : std::stod(text);
}

// A session of its own through the driver, kept open in whatever state its statements leave.
struct Session {
  Session(const rig::PgCluster& c, const std::string& app)
      : db(areas_test::Open(c.Dsn("postgres") + " application_name=" + app)),
        pin(db ? db->Pinned() : nullptr) {}
  bool Run(const std::string& sql) {
    if (!pin) return false;
    auto rows = pin->Query(sql);
    return rows.ok() && rows->CloseWithStatus().ok();
  }
  std::string One(const std::string& sql) {
    std::string v;
    if (!pin || !pin->QueryRow(sql, {}, &v).ok()) ADD_FAILURE() << sql;
    return v;
  }
  std::shared_ptr<velmora::DB> db, pin;
};

// What the fixtures left, read once they are in place.
struct Fixture {
  explicit Fixture(int major) {
    rig::PgOptions o;
    o.major = major;
    o.conf = {"autovacuum = off", "max_prepared_transactions = 4", "wal_level = logical",
              "max_replication_slots = 4", "log_statement = all"};
    cluster = rig::PgCluster::Start(o);
  }
  std::unique_ptr<rig::PgCluster> cluster;
};

// The exporter running exactly the shipped collectors, logged in as vx_monitor.
std::unique_ptr<metrics::VelmoraExporter> Exporter(const rig::PgCluster& c,
                                                   const std::vector<areas::UserCollector>& ucs) {
  std::vector<std::unique_ptr<const areas::Declared>> declared;
  std::vector<const areas::Declared*> added;
  for (const auto& s : ucs) {
    declared.push_back(areas::DeclareCollector(s));
    added.push_back(declared.back().get());
  }
  auto exp = std::make_unique<metrics::VelmoraExporter>(
      areas::AreaContext{areas_test::Open(c.Dsn("vx_monitor", "mon-secret")), "shipped",
                         "postgres:******//127.0.0.1/postgres"},
      metrics::VelmoraExporter::Clock(), metrics::SelfMetrics{true, "9.9.9", "abc123"}, false,
      std::move(added));
  exp->Keep(std::move(declared));
  return exp;
}

// The next transaction id that will be assigned, as psql reads it.
double NextXid(rig::PgCluster& c) {
  return Num(c.Psql("SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint"));
}

class ShippedOnServers : public ::testing::TestWithParam<int> {};

TEST_P(ShippedOnServers, EachReadsWhatPsqlReads) {
  const int major = GetParam();
  Fixture f(major);
  ASSERT_TRUE(f.cluster);
  rig::PgCluster& c = *f.cluster;
  rig::TempDir dir;
  const auto ucs = shipped_test::LoadShipped(dir);
  ASSERT_FALSE(ucs.empty());

  // An unused index, a unique one (never reported as unused) and an invalid one; a sequence at
  // 90 % of its range; a table with nine rows of ten deleted; a prepared transaction and a
  // logical slot holding xmins back.
  c.Psql("CREATE TABLE t (id int PRIMARY KEY, v text)");
  c.Psql("CREATE INDEX t_v ON t (v)");
  c.Psql("CREATE UNIQUE INDEX t_u ON t (v, id)");
  c.Psql("INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 20000) g");
  c.Psql("DELETE FROM t WHERE id % 10 <> 0");
  c.Psql("VACUUM ANALYZE t");
  c.Psql("CREATE TABLE dup (x int)");
  c.Psql("INSERT INTO dup VALUES (1), (1)");
  EXPECT_NE(c.TryPsql("CREATE UNIQUE INDEX CONCURRENTLY dup_x ON dup (x)").status, 0);
  c.Psql("CREATE SEQUENCE s90 MINVALUE 1 MAXVALUE 101");
  c.Psql("SELECT setval('s90', 91)");
  c.Psql("CREATE SEQUENCE sdown INCREMENT -1 MINVALUE -201 MAXVALUE -1");
  c.Psql("SELECT setval('sdown', -51)");
  // In a database of its own: the built-in areas on the exporter's database would wait on it.
  c.Psql("CREATE DATABASE lockdb");
  c.Psql("CREATE TABLE locked (x int)", "lockdb");
  // The slot first: making it waits for the transactions in progress, a prepared one too.
  c.Psql("SELECT pg_create_logical_replication_slot('vx_slot', 'pgoutput')");
  c.Psql("BEGIN; CREATE TABLE in_prepared (x int); PREPARE TRANSACTION 'vx_gid'");
  // A session idle in a repeatable-read transaction, so with a snapshot.
  Session idle(c, "vx_idle");
  ASSERT_TRUE(idle.Run("BEGIN ISOLATION LEVEL REPEATABLE READ"));
  const double idle_xmin = Num(idle.One("SELECT pg_snapshot_xmin(pg_current_snapshot())::text"));
  const std::string idle_pid = idle.One("SELECT pg_backend_pid()::text");
  // A session waiting on a lock another holds.
  rig::TableLock lock(c, "locked", "lockdb");
  ASSERT_TRUE(lock.held());
  rig::Process waiter(rig::Process::Options{
      {"psql", "-X", "-q", "-h", c.socket_dir(), "-p", std::to_string(c.port()), "-U", "postgres",
       "-d", "lockdb", "-c", "SELECT count(*) FROM locked"},
      {{"PGAPPNAME", "vx_waiter"}},
      "",
      std::nullopt});
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return c.Psql(
                   "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                   "'locked'::regclass",
                   "lockdb") == "1";
      },
      30s));
  const std::string holder_pid = c.Psql(
      "SELECT pid FROM pg_locks WHERE granted AND mode = 'AccessExclusiveLock' AND relation = "
      "'locked'::regclass",
      "lockdb");
  if (major >= 14) {
    c.Psql("GRANT pg_read_all_data TO vx_monitor");
  } else {
    c.Psql("GRANT SELECT ON ALL TABLES IN SCHEMA public TO vx_monitor");
    c.Psql("GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO vx_monitor");
  }

  const double next_before = NextXid(c);
  const std::string idle_before = c.Psql(
      "SELECT extract(epoch FROM clock_timestamp() - state_change) FROM pg_stat_activity WHERE "
      "application_name = 'vx_idle'");
  auto exp = Exporter(c, ucs);
  Sink sink;
  exp->Collect(sink);
  const double next_after = NextXid(c);
  const std::string idle_after = c.Psql(
      "SELECT extract(epoch FROM clock_timestamp() - state_change) FROM pg_stat_activity WHERE "
      "application_name = 'vx_idle'");

  for (const char* area : {"pg_blocking_sessions", "pg_idle_in_transaction", "pg_index_waste",
                           "pg_sequence_usage", "pg_table_bloat_estimate", "pg_xmin_holder"}) {
    EXPECT_EQ(sink.Health(area), 1) << area;
  }

  // Per-database collectors: their samples carry the database after uri.
  // Indexes: sizes as the server's file system has them.
  struct IndexCase {
    const char* index;
    const char* reason;  // empty: not reported
  } index_cases[] = {{"t_v", "unused"}, {"dup_x", "invalid"}, {"t_u", ""}, {"t_pkey", ""}};
  for (const IndexCase& ic : index_cases) {
    SCOPED_TRACE(ic.index);
    const std::string table = std::string(ic.index).rfind("dup", 0) == 0 ? "dup" : "t";
    const auto* s =
        sink.Starting("pg_index_waste_size_bytes", {"postgres", "public", table, ic.index});
    if (!*ic.reason) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->label_values.back(), ic.reason);
    EXPECT_EQ(s->value, Num(c.Psql(fmt::format(
                            "SELECT (pg_stat_file(pg_relation_filepath('{}'))).size", ic.index))));
  }

  // Sequences: the share from the sequence's own row and its catalog entry.
  struct SeqCase {
    const char* seq;
    double ratio;
  } seq_cases[] = {{"s90", 0.9}, {"sdown", 0.25}};
  for (const SeqCase& sc : seq_cases) {
    SCOPED_TRACE(sc.seq);
    const auto* s =
        sink.Starting("pg_sequence_usage_ratio", {"postgres", "public", sc.seq, "false"});
    ASSERT_NE(s, nullptr);
    const double last = Num(c.Psql(fmt::format("SELECT last_value FROM {}", sc.seq)));
    const auto row = areas_test::PsqlRows(c.Psql(fmt::format(
        "SELECT seqmin, seqmax, seqincrement FROM pg_sequence WHERE seqrelid = '{}'::regclass",
        sc.seq)));
    ASSERT_EQ(row.size(), 1u);
    const double lo = Num(row[0][0]), hi = Num(row[0][1]);
    const double share = Num(row[0][2]) > 0 ? (last - lo) / (hi - lo) : (hi - last) / (hi - lo);
    EXPECT_DOUBLE_EQ(s->value, share);
    EXPECT_NEAR(s->value, sc.ratio, 1e-9);
    const auto* l = sink.Starting("pg_sequence_usage_last_value", {"postgres", "public", sc.seq});
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->value, last);
  }

  // Bloat: the estimate from pg_statistic's widths; nine tenths of the rows gone show as most
  // of the table.
  {
    const auto row = areas_test::PsqlRows(c.Psql(
        "SELECT c.relpages::bigint * current_setting('block_size')::bigint, c.reltuples, "
        "(SELECT sum(st.stawidth * (1 - st.stanullfrac)) FROM pg_statistic st WHERE st.starelid = "
        "c.oid AND NOT st.stainherit) FROM pg_class c WHERE c.oid = 't'::regclass"));
    ASSERT_EQ(row.size(), 1u);
    const double size = Num(row[0][0]), tuples = Num(row[0][1]), width = Num(row[0][2]);
    const double block = Num(c.Psql("SHOW block_size"));
    const double per_page = std::floor((block - 24) / (std::ceil((23 + width) / 8) * 8 + 4));
    const double expected = size - std::ceil(tuples / per_page) * block;
    const auto* s = sink.Starting("pg_table_bloat_estimate_bytes", {"postgres", "public", "t"});
    ASSERT_NE(s, nullptr);
    EXPECT_DOUBLE_EQ(s->value, expected);
    EXPECT_GT(s->value, 0.8 * size);
    EXPECT_LT(s->value, size);
    const auto* z =
        sink.Starting("pg_table_bloat_estimate_size_bytes", {"postgres", "public", "t"});
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->value, size);
  }

  // Blocking: the holder of the lock with its one waiter.
  {
    const auto* s = sink.Starting("pg_blocking_sessions_blocked", {holder_pid});
    ASSERT_NE(s, nullptr) << holder_pid;
    EXPECT_EQ(s->value, 1);
    EXPECT_EQ(s->label_values.back(), rig::TableLock::kApp);
    EXPECT_EQ(sink.Named("pg_blocking_sessions_blocked").size(), 1u);
  }

  // Xmin holders: ages as the next transaction id less the xid each holds.
  {
    const double prepared = Num(c.Psql(
        "SELECT transactionid::text::bigint FROM pg_locks WHERE locktype = 'transactionid' AND "
        "pid IS NULL"));
    const double slot =
        Num(c.Psql("SELECT catalog_xmin::text::bigint FROM pg_replication_slots WHERE slot_name = "
                   "'vx_slot'"));
    struct XminCase {
      const char* holder;
      std::string name;
      double xid;
    } xmin_cases[] = {{"backend", idle_pid, idle_xmin},
                      {"prepared_transaction", "vx_gid", prepared},
                      {"slot_catalog_xmin", "vx_slot", slot}};
    for (const XminCase& xc : xmin_cases) {
      SCOPED_TRACE(xc.holder);
      const auto* s = sink.Starting("pg_xmin_holder_age_transactions", {xc.holder, xc.name});
      ASSERT_NE(s, nullptr);
      EXPECT_GE(s->value, next_before - xc.xid);
      EXPECT_LE(s->value, next_after - xc.xid);
    }
    EXPECT_EQ(sink.Starting("pg_xmin_holder_age_transactions", {"slot_xmin"}), nullptr)
        << "a logical slot holds the catalog xmin only";
  }

  // Idle in transaction: between psql's readings before and after the scrape.
  {
    const auto* s = sink.Starting("pg_idle_in_transaction_seconds",
                                  {idle_pid, "postgres", "postgres", "vx_idle"});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->label_values.back(), "idle in transaction");
    EXPECT_GE(s->value, Num(idle_before) - 0.01);
    EXPECT_LE(s->value, Num(idle_after) + 0.01);
    EXPECT_EQ(sink.Named("pg_idle_in_transaction_seconds").size(), 1u);
  }

  lock.Release();
  EXPECT_TRUE(waiter.Wait(30s).has_value());
  c.Psql("ROLLBACK PREPARED 'vx_gid'");
  c.Psql("SELECT pg_drop_replication_slot('vx_slot')");
}

TEST_P(ShippedOnServers, StatisticsViewsByVersion) {
  const int major = GetParam();
  Fixture f(major);
  ASSERT_TRUE(f.cluster);
  rig::PgCluster& c = *f.cluster;
  rig::TempDir dir;
  const auto ucs = shipped_test::LoadShipped(dir);
  ASSERT_FALSE(ucs.empty());
  c.Psql("CREATE TABLE w AS SELECT g FROM generate_series(1, 5000) g");

  const std::string wal_sql = major < 18
                                  ? "SELECT wal_records, wal_bytes, wal_write FROM pg_stat_wal"
                                  : "SELECT wal_records, wal_bytes, 0 FROM pg_stat_wal";
  const std::string io_sql =
      std::string("SELECT hits, ") +
      (major < 18 ? "reads * current_setting('block_size')::bigint" : "read_bytes") +
      " FROM pg_stat_io WHERE backend_type = 'client backend' AND object = 'relation' AND "
      "context = 'normal'";
  std::vector<std::string> wal_before, io_before;
  if (major >= 14) wal_before = areas_test::PsqlRows(c.Psql(wal_sql))[0];
  if (major >= 16) io_before = areas_test::PsqlRows(c.Psql(io_sql))[0];
  const size_t log_mark = c.ServerLog().size();
  auto exp = Exporter(c, ucs);
  Sink sink;
  exp->Collect(sink);
  // The last collector's statement reached the log: the ones before it did too.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] { return c.ServerLog().find("FROM pg_prepared_xacts", log_mark) != std::string::npos; },
      30s));
  const std::string log = c.ServerLog().substr(log_mark);

  struct Case {
    const char* area;
    int first_major;
    const char* statement;  // in the server's log when run
    const char* family;     // a family it sends
  } cases[] = {
      {"pg_stat_wal", 14, "FROM pg_stat_wal", "pg_stat_wal_records_total"},
      {"pg_stat_io", 16, "FROM pg_stat_io", "pg_stat_io_hits_total"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.area);
    // Below its versions the collector is skipped: no health sample either.
    EXPECT_EQ(sink.Health(k.area), major < k.first_major ? -1 : 1);
    if (major < k.first_major) {
      EXPECT_EQ(log.find(k.statement), std::string::npos) << log;
      EXPECT_TRUE(sink.Named(k.family).empty());
    } else {
      EXPECT_NE(log.find(k.statement), std::string::npos) << log;
      EXPECT_FALSE(sink.Named(k.family).empty());
    }
  }
  if (major >= 14) {
    const auto after = areas_test::PsqlRows(c.Psql(wal_sql))[0];
    struct Counter {
      const char* family;
      size_t at;
    } counters[] = {{"pg_stat_wal_records_total", 0}, {"pg_stat_wal_bytes_total", 1}};
    for (const Counter& k : counters) {
      SCOPED_TRACE(k.family);
      const auto* s = sink.Starting(k.family, {});
      ASSERT_NE(s, nullptr);
      EXPECT_GE(s->value, Num(wal_before[k.at]));
      EXPECT_LE(s->value, Num(after[k.at]));
    }
    // Writes and syncs moved to pg_stat_io in 18.
    EXPECT_EQ(sink.Named("pg_stat_wal_write_total").empty(), major >= 18);
    EXPECT_EQ(sink.Named("pg_stat_wal_sync_total").empty(), major >= 18);
    if (major < 18) {
      EXPECT_GE(sink.Starting("pg_stat_wal_write_total", {})->value, Num(wal_before[2]));
      EXPECT_LE(sink.Starting("pg_stat_wal_write_total", {})->value, Num(after[2]));
    }
  }
  if (major >= 16) {
    const auto after = areas_test::PsqlRows(c.Psql(io_sql))[0];
    struct Counter {
      const char* family;
      size_t at;
    } counters[] = {{"pg_stat_io_hits_total", 0}, {"pg_stat_io_read_bytes_total", 1}};
    for (const Counter& k : counters) {
      SCOPED_TRACE(k.family);
      const auto* s = sink.Starting(k.family, {"client backend", "relation", "normal"});
      ASSERT_NE(s, nullptr);
      EXPECT_GE(s->value, Num(io_before[k.at]));
      EXPECT_LE(s->value, Num(after[k.at]));
    }
    EXPECT_GT(
        sink.Starting("pg_stat_io_hits_total", {"client backend", "relation", "normal"})->value, 0);
  }
}

// Without pg_read_all_data (or grants) a pg_monitor role reads no sequence and no bloat, as the
// files say.
TEST(ShippedRights, PgMonitorAloneReadsNoSequenceNorBloat) {
  rig::PgOptions o;
  o.conf = {"autovacuum = off"};
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  rig::TempDir dir;
  const auto ucs = shipped_test::LoadShipped(dir);
  c->Psql("CREATE SEQUENCE s MINVALUE 1 MAXVALUE 11");
  c->Psql("SELECT setval('s', 6)");
  c->Psql("CREATE TABLE t AS SELECT g FROM generate_series(1, 1000) g");
  c->Psql("ANALYZE t");
  struct Case {
    bool granted;
    size_t rows;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.granted);
    if (k.granted) c->Psql("GRANT pg_read_all_data TO vx_monitor");
    auto exp = Exporter(*c, ucs);
    Sink sink;
    exp->Collect(sink);
    EXPECT_EQ(sink.Health("pg_sequence_usage"), 1);
    EXPECT_EQ(sink.Named("pg_sequence_usage_ratio").size(), k.rows);
    EXPECT_EQ(sink.Named("pg_table_bloat_estimate_size_bytes").size(), k.rows);
  }
}

std::string MajorName(const ::testing::TestParamInfo<int>& info) {
  return "pg" + std::to_string(info.param);
}
INSTANTIATE_TEST_SUITE_P(Majors, ShippedOnServers, ::testing::ValuesIn(rig::Majors()), MajorName);

}  // namespace
