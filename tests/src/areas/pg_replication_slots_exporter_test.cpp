/*
 * Runs the replication slots collector against live PostgreSQL servers and compares the samples it
 * sends with what the same server answers to direct queries. Most tests share one lazily started
 * cluster whose slots outlive the test that made them, so physical slots are dropped and recreated
 * before they are read there. A reading that can move during a scrape is bracketed: the server is
 * asked before and after Collect, and the sample has to lie between the two answers. The remaining
 * cases swap or hide the slots view, read a standby, or dial a port with no server behind it.
 */
#include "areas/pg_replication_slots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/pg_standby.h"
#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using namespace areas1_test;

// Samples carry their label values in this order, which is why the checks below read the instance
// at index 0 and the URI at index 1.
const std::vector<std::string> kSlotLabels = {"instance", "uri", "slot_name", "slot_type",
                                              "database"};

// A cluster whose slots report safe_wal_size and which can hold a logical slot.
rig::PgCluster& SlotCluster() {
  // Built on first use and kept until the process ends, so later callers get the same server
  // together with any slots that earlier tests left on it.
  static std::unique_ptr<rig::PgCluster> c = [] {
    rig::PgOptions o;
    // Logical slots can only be created with wal_level = logical, and PostgreSQL reports
    // safe_wal_size as NULL unless max_slot_wal_keep_size sets a limit. With autovacuum off there
    // is one source less of WAL that the tests did not write.
    o.conf = {"autovacuum = off", "wal_level = logical", "max_slot_wal_keep_size = 1GB",
              "max_replication_slots = 10"};
    return rig::PgCluster::Start(o);
  }();
  // A null cluster ends the whole test program here, because the function has to return a
  // reference.
  if (!c) std::abort();
  return *c;
}

// `extra` is appended as it is, so it has to begin with a space to stay apart from the last
// setting of the connection string.
std::shared_ptr<velmora::DB> OpenMonitor(rig::PgCluster& c, const std::string& extra = "") {
  return areas_test::Open(areas_test::MonitorDsn(c) + extra);
}

void GenerateWal(rig::PgCluster& c) {
  // The table is kept between calls, so each call adds 5000 rows of 100 characters, about 500,000
  // bytes of row text that is also written to the WAL. Callers rely on this to expect strict
  // growth.
  c.Psql(
      "CREATE TABLE IF NOT EXISTS wal_filler(v text);"
      "INSERT INTO wal_filler SELECT repeat('w', 100) FROM generate_series(1, 5000)");
}

// Makes physical slot `name` afresh; `reserve` makes it hold WAL from now on.
void MakePhysicalSlot(rig::PgCluster& c, const std::string& name, bool reserve) {
  // Selecting the drop from the view runs it zero times when the slot does not exist, where a
  // direct call would raise an error. PostgreSQL refuses to drop a slot in use, so no consumer may
  // hold it at this point.
  c.Psql(
      "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name "
      "= '" +
      name + "'");
  // With true the slot gets its restart_lsn at once; with false that stays NULL until a consumer
  // first connects.
  c.Psql("SELECT pg_create_physical_replication_slot('" + name + "', " +
         (reserve ? "true" : "false") + ")");
}

// Expects a single number. No row and a NULL both come back as empty text, which is recorded as a
// failure and turned into -1, since std::stod would throw on it.
double PsqlNumber(rig::PgCluster& c, const std::string& sql) {
  std::string out = c.Psql(sql);
  EXPECT_FALSE(out.empty()) << sql;
  return out.empty() ? -1 : std::stod(out);
}

// Suits a primary only: pg_current_wal_lsn() raises an error during recovery, so the standby test
// brings its own query.
double Retained(rig::PgCluster& c, const std::string& slot) {
  return PsqlNumber(c,
                    "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn) FROM "
                    "pg_replication_slots WHERE slot_name = '" +
                        slot + "'");
}

double SafeWalSize(rig::PgCluster& c, const std::string& slot) {
  return PsqlNumber(
      c, "SELECT safe_wal_size FROM pg_replication_slots WHERE slot_name = '" + slot + "'");
}

// A physical slot belongs to no database, hence the empty last label. Callers take a null result
// to mean that no such sample was sent.
const expo::Sample* Physical(const VectorSink& sink, const std::string& family,
                             const std::string& slot) {
  return sink.Find(family, {slot, "physical", ""});
}

// The WAL position only moves forward and an unused slot keeps its restart_lsn, so the retained
// amount cannot shrink between two readings. That makes the server's answers before and after
// Collect valid lower and upper bounds.
TEST(ReplicationSlotsExporterTest, InactiveReservedSlotRetainsGrowingWalBetweenReadings) {
  auto& c = SlotCluster();
  MakePhysicalSlot(c, "vx_idle", true);
  GenerateWal(c);
  auto e = areas::Declare<areas::kReplicationSlotsArea>().New({OpenMonitor(c), kInstance, kUri});

  double retained_before = Retained(c, "vx_idle");
  double safe_before = SafeWalSize(c, "vx_idle");
  VectorSink first;
  EXPECT_TRUE(e->Collect(first, *OpenMonitor(c)));
  double retained_after = Retained(c, "vx_idle");
  double safe_after = SafeWalSize(c, "vx_idle");

  const auto* active = Physical(first, "pg_replication_slot_active", "vx_idle");
  const auto* retained = Physical(first, "pg_replication_slot_retained_wal_bytes", "vx_idle");
  const auto* safe = Physical(first, "pg_replication_slot_safe_wal_size_bytes", "vx_idle");
  // The checks below dereference all three pointers, so the test has to stop here if one is null.
  ASSERT_TRUE(active && retained && safe);
  EXPECT_EQ(active->value, 0);
  EXPECT_GT(retained_before, 0) << "the slot reserved WAL before the filler was written";
  EXPECT_GE(retained->value, retained_before);
  EXPECT_LE(retained->value, retained_after);
  // Writing WAL brings the slot nearer to the limit.
  EXPECT_LE(safe->value, safe_before);
  EXPECT_GE(safe->value, safe_after);
  // The server works out the limit in whole WAL segments, so the value may pass 1 GB by part of a
  // segment. With the default 16 MB segment the bound is 1073741824 + 16777216 = 1090519040 bytes.
  EXPECT_LT(safe->value, 1024.0 * 1024 * 1024 + 16 * 1024 * 1024);

  GenerateWal(c);
  VectorSink second;
  EXPECT_TRUE(e->Collect(second, *OpenMonitor(c)));
  const auto* grown = Physical(second, "pg_replication_slot_retained_wal_bytes", "vx_idle");
  ASSERT_TRUE(grown);
  EXPECT_GT(grown->value, retained->value);
  // retained_after was read before the second filler batch, so the new reading cannot be below it.
  EXPECT_GE(grown->value, retained_after);
}

TEST(ReplicationSlotsExporterTest, SlotWithoutReservedWalRetainsNothing) {
  auto& c = SlotCluster();
  MakePhysicalSlot(c, "vx_lazy", false);
  // Makes sure the slot really starts without a position. The difference from a NULL restart_lsn
  // is NULL in SQL, and the collector is expected to send that as 0 instead of leaving the sample
  // out.
  ASSERT_EQ(c.Psql("SELECT restart_lsn IS NULL FROM pg_replication_slots WHERE slot_name = "
                   "'vx_lazy'"),
            "t");
  VectorSink sink;
  areas::Declare<areas::kReplicationSlotsArea>()
      .New({OpenMonitor(c), kInstance, kUri})
      ->Collect(sink);
  const auto* retained = Physical(sink, "pg_replication_slot_retained_wal_bytes", "vx_lazy");
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->value, 0);
  ASSERT_TRUE(Physical(sink, "pg_replication_slot_active", "vx_lazy"));
  // Present exactly where the server reports a value.
  bool reported = c.Psql(
                      "SELECT safe_wal_size IS NOT NULL FROM pg_replication_slots WHERE "
                      "slot_name = 'vx_lazy'") == "t";
  EXPECT_EQ(Physical(sink, "pg_replication_slot_safe_wal_size_bytes", "vx_lazy") != nullptr,
            reported);
}

// One slot gets a real consumer and the other none, so a single scrape has to produce both a 1 and
// a 0.
TEST(ReplicationSlotsExporterTest, SlotInUseByAWalReceiverIsActive) {
  auto& c = SlotCluster();
  MakePhysicalSlot(c, "vx_live", true);
  MakePhysicalSlot(c, "vx_idle", true);
  std::string dir = rig::MakeServerDir("vx-receivewal");
  ASSERT_FALSE(dir.empty());
  // Declared before `receiver` and therefore destroyed after it, also when an ASSERT returns
  // early. The error_code overload keeps a failed removal from throwing out of the destructor.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  rig::Process::Options o;
  // With --no-loop the tool exits on a connection error instead of retrying, so a broken setup
  // shows up as a process that is no longer running.
  o.argv = {std::string(rig::kPgBin) + "pg_receivewal",
            "-h",
            c.socket_dir(),
            "-p",
            std::to_string(c.port()),
            "-U",
            "postgres",
            "--slot=vx_live",
            "--no-loop",
            "-D",
            dir};
  o.run_as = rig::ServerRunAs();
  rig::Process receiver(o);
  // The slot turns active only once the server has started streaming to the receiver, some time
  // after the process starts. A scrape before that could read 0.
  bool active = rig::Process::WaitFor(
      [&] {
        return c.Psql("SELECT active FROM pg_replication_slots WHERE slot_name = 'vx_live'") == "t";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(active) << receiver.Stderr();

  VectorSink sink;
  EXPECT_TRUE(areas::Declare<areas::kReplicationSlotsArea>()
                  .New({OpenMonitor(c), kInstance, kUri})
                  ->Collect(sink, *OpenMonitor(c)));
  struct Case {
    std::string slot;
    double active;
  };
  for (const auto& k : {Case{"vx_live", 1}, Case{"vx_idle", 0}}) {
    const auto* a = Physical(sink, "pg_replication_slot_active", k.slot);
    ASSERT_TRUE(a) << k.slot;
    EXPECT_EQ(a->value, k.active) << k.slot;
    const auto* r = Physical(sink, "pg_replication_slot_retained_wal_bytes", k.slot);
    ASSERT_TRUE(r) << k.slot;
    // Only a lower bound is possible, because the receiver may advance its slot's restart_lsn at
    // any moment.
    EXPECT_GE(r->value, 0) << k.slot;
  }
  EXPECT_TRUE(receiver.Running()) << receiver.Stderr();
  // The receiver has to let go of the slot before the drop below, which PostgreSQL refuses for a
  // slot in use.
  receiver.Stop();
  c.Psql("SELECT pg_drop_replication_slot('vx_live')");
}

// Slots left by other tests are listed too, so the expected set is read from the server and not
// written out here.
TEST(ReplicationSlotsExporterTest, EverySlotOnceWithItsTypeAndDatabase) {
  auto& c = SlotCluster();
  MakePhysicalSlot(c, "vx_idle", true);
  // Creating a slot under a name already taken is an error, so the logical slot is made only when
  // it is absent.
  if (c.Psql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'vx_logical'") == "0") {
    c.Psql("SELECT pg_create_logical_replication_slot('vx_logical', 'test_decoding')");
  }
  VectorSink sink;
  areas::Declare<areas::kReplicationSlotsArea>()
      .New({OpenMonitor(c), kInstance, kUri})
      ->Collect(sink);

  // The last column becomes the value and the others the key, joined by bars. COALESCE gives a
  // physical slot an empty database, so its key ends in a bar: "vx_idle|physical|". The cast turns
  // active into the 1 or 0 that the sample holds.
  auto want =
      CountsByKey(c.Psql("SELECT slot_name, slot_type, COALESCE(database, ''), active::int FROM "
                         "pg_replication_slots"));
  EXPECT_EQ(SampleMap(sink, "pg_replication_slot_active"), want);
  EXPECT_EQ(want.count("vx_logical|logical|postgres"), 1u);
  EXPECT_EQ(want.count("vx_idle|physical|"), 1u);
  auto retained = SampleMap(sink, "pg_replication_slot_retained_wal_bytes");
  EXPECT_EQ(retained.size(), want.size());
  EXPECT_GT(retained["vx_logical|logical|postgres"], 0);

  struct Family {
    std::string name, help;
  };
  const Family families[] = {
      {"pg_replication_slot_active",
       "Whether the replication slot is in use by a consumer (1) or not (0)"},
      {"pg_replication_slot_retained_wal_bytes",
       "WAL retained by the replication slot, from its restart_lsn to the current WAL position, "
       "in bytes"},
      {"pg_replication_slot_safe_wal_size_bytes",
       "WAL that can still be written before the replication slot is in danger of losing its "
       "reserved WAL, in bytes"},
  };
  EXPECT_EQ(areas_test::SentFamilies(sink),
            areas_test::FamilyNames(areas::Declare<areas::kReplicationSlotsArea>()))
      << "each family in one run, in table order";
  for (const auto& f : families) {
    auto samples = sink.Named(f.name);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(samples.empty()) << f.name;
    for (const auto* s : samples) {
      EXPECT_EQ(s->desc->help, f.help);
      EXPECT_EQ(s->desc->label_names, kSlotLabels);
      EXPECT_EQ(s->label_values[0], kInstance);
      EXPECT_EQ(s->label_values[1], kUri);
    }
  }
}

// A view of the test's own without safe_wal_size stands for a server older than 13.
TEST(ReplicationSlotsExporterTest, WithoutTheColumnNoSafeSizeAndTheProbeIsRemembered) {
  auto& c = SlotCluster();
  MakePhysicalSlot(c, "vx_idle", true);
  // The view has the catalog view's name, so a query that does not qualify the name finds
  // whichever of the two comes first in the search path.
  areas_test::MakeSchema(
      c, "slots_old",
      "CREATE VIEW slots_old.pg_replication_slots AS SELECT slot_name, plugin, slot_type, "
      "datoid, database, temporary, active, active_pid, xmin, catalog_xmin, restart_lsn, "
      "confirmed_flush_lsn, wal_status FROM pg_catalog.pg_replication_slots;"
      "GRANT USAGE ON SCHEMA slots_old TO PUBLIC;"
      "GRANT SELECT ON slots_old.pg_replication_slots TO PUBLIC");
  // pg_catalog is named explicitly after slots_old because PostgreSQL otherwise searches it first,
  // and the test's view would never be found.
  auto db = OpenMonitor(c, " search_path=slots_old,pg_catalog");
  auto e = areas::Declare<areas::kReplicationSlotsArea>().New({db, kInstance, kUri});
  size_t mark = LogCapture::Get().Mark();
  for (int scrape = 0; scrape < 2; ++scrape) {
    VectorSink sink;
    EXPECT_TRUE(e->Collect(sink, *db));
    EXPECT_TRUE(sink.Named("pg_replication_slot_safe_wal_size_bytes").empty());
    EXPECT_TRUE(Physical(sink, "pg_replication_slot_active", "vx_idle"));
    EXPECT_TRUE(Physical(sink, "pg_replication_slot_retained_wal_bytes", "vx_idle"));
  }
  auto msgs = Messages(mark);
  // Two scrapes on one collector but a single probe line: the answer is kept in the collector. The
  // next check shows that no second line with another answer was logged either.
  EXPECT_EQ(CountPrefix(msgs, "pg_replication_slots safe_wal_size column present: false"), 1u);
  EXPECT_EQ(CountPrefix(msgs, "pg_replication_slots safe_wal_size column present"), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Successfully collected pg_replication_slots data"), 2u);
}

// Uses the spare cluster, so that the view on the shared one stays readable for the other tests.
TEST(ReplicationSlotsExporterTest, HiddenViewDeliversNothingAndFails) {
  auto& c = Spare();
  areas_test::HiddenView hidden(c, "pg_replication_slots");
  auto db = OpenMonitor(c);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(areas::Declare<areas::kReplicationSlotsArea>()
                   .New({db, kInstance, kUri})
                   ->Collect(sink, *db));
  EXPECT_TRUE(sink.samples.empty());
  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs,
                       "Failed to query replication slots: pq: permission denied for view "
                       "pg_replication_slots"))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_EQ(CountPrefix(msgs, "Successfully collected pg_replication_slots data"), 0u);
}

// On a standby the slot's WAL is counted up to the last position received.
TEST(ReplicationSlotsExporterTest, OnAStandbyRetainedWalEndsAtTheLastReceivedPosition) {
  auto& c = SlotCluster();
  auto standby = rig::PgStandby::Start(c);
  ASSERT_TRUE(standby);
  // Strips trailing newlines so that answers can be compared with "t" or parsed. A failing
  // statement is recorded, but the test carries on with whatever output there was.
  auto sql = [&](const std::string& q) {
    auto r = standby->TryPsql(q);
    EXPECT_EQ(r.status, 0) << q << "\n" << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  // The slot is created on the standby itself, and there it needs a restart_lsn from the start to
  // have anything to measure.
  sql("SELECT pg_create_physical_replication_slot('vx_cascade', true)");
  GenerateWal(c);
  // Until the standby has received WAL beyond the slot's start, the distance is not positive and
  // the check on `before` would fail.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        return sql("SELECT pg_last_wal_receive_lsn() > restart_lsn FROM pg_replication_slots "
                   "WHERE slot_name = 'vx_cascade'") == "t";
      },
      std::chrono::seconds(30)));
  const std::string reading =
      "SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), restart_lsn) FROM pg_replication_slots "
      "WHERE slot_name = 'vx_cascade'";
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(standby->port()) +
                             " user=vx_monitor password=mon-secret dbname=postgres "
                             "sslmode=disable");
  ASSERT_TRUE(db);
  // The received position only advances and nobody consumes the slot, so these two readings
  // enclose the sample as they do on the primary.
  double before = std::stod(sql(reading));
  VectorSink sink;
  EXPECT_TRUE(areas::Declare<areas::kReplicationSlotsArea>()
                  .New({db, kInstance, kUri})
                  ->Collect(sink, *db));
  double after = std::stod(sql(reading));
  const auto* retained = Physical(sink, "pg_replication_slot_retained_wal_bytes", "vx_cascade");
  ASSERT_TRUE(retained);
  EXPECT_GT(before, 0);
  EXPECT_GE(retained->value, before);
  EXPECT_LE(retained->value, after);
}

// Open returns a handle even though nothing answers on the port, so the failure first shows in
// Collect.
TEST(ReplicationSlotsExporterTest, UnreachableServerDeliversNothingAndFails) {
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                             " user=vx_monitor dbname=postgres sslmode=disable connect_timeout=5");
  ASSERT_TRUE(db);
  VectorSink sink;
  EXPECT_FALSE(areas::Declare<areas::kReplicationSlotsArea>()
                   .New({db, kInstance, kUri})
                   ->Collect(sink, *db));
  EXPECT_TRUE(sink.samples.empty());
}

}  // namespace
}  // namespace metrics
