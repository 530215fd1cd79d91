/*
 * Checks the exporter of transaction ID and multixact ages, and of the two autovacuum settings
 * that limit them, against a live cluster. Ages are bracketed between psql readings taken before
 * and after a scrape, which works because ages only grow while nothing is frozen. The tests share
 * one cluster with autovacuum off, consume transaction IDs with ConsumeXids and freeze one
 * database to make the ages differ. The settings are compared with SHOW, and a view that hides a
 * column shows what remains when the age query fails.
 */
#include "areas/pg_wraparound.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using areas1_test::Contains;
using areas1_test::CountsByKey;
using areas1_test::Messages;
using areas1_test::SampleMap;
using areas1_test::Single;
using areas_test::LogCapture;
using areas_test::VectorSink;

constexpr const char* kInstance = "wrap-instance";
constexpr const char* kUri = "postgres:******@127.0.0.1:5432/postgres";
// Neither default, and unlike each other, so that a swapped or hard-coded setting shows.
constexpr const char* kFreezeMaxAge = "234567000";
// Kept as text because the same characters go into the configuration, the expected log line and,
// through std::stod, the expected sample.
constexpr const char* kMultixactFreezeMaxAge = "345678000";

// Without autovacuum nothing but the tests moves datfrozenxid.
rig::PgCluster& WrapCluster() {
  static std::unique_ptr<rig::PgCluster> c = [] {
    rig::PgOptions o;
    // Both limits can be set only at server start, so they belong in the start options and not in
    // a test.
    o.conf = {"autovacuum = off", std::string("autovacuum_freeze_max_age = ") + kFreezeMaxAge,
              std::string("autovacuum_multixact_freeze_max_age = ") + kMultixactFreezeMaxAge};
    auto cluster = rig::PgCluster::Start(o);
    // A cluster that did not start is passed on as null and ends in the abort below, so the
    // databases are created only when there is one.
    if (cluster) {
      areas_test::EnsureDatabase(*cluster, "busy");
      areas_test::EnsureDatabase(*cluster, "frozen");
    }
    return cluster;
  }();
  if (!c) std::abort();
  return *c;
}

// Consumes `n` transaction IDs, each in a transaction of its own.
void ConsumeXids(rig::PgCluster& c, int n, const std::string& dbname) {
  // txid_current makes a transaction take an ID, which a read-only one would not do. COMMIT ends
  // it and the next round opens a new one: n = 500 uses 500 IDs, where a loop without COMMIT would
  // use one.
  c.Psql("DO $$ BEGIN FOR i IN 1.." + std::to_string(n) +
             " LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$",
         dbname);
}

constexpr const char* kAgesSQL =
    "SELECT datname, age(datfrozenxid) FROM pg_database ORDER BY datname";
// Multixact IDs have a counter of their own, so their distance must be taken with mxid_age; age()
// would measure against the transaction counter.
constexpr const char* kMxidAgesSQL =
    "SELECT datname, mxid_age(datminmxid) FROM pg_database ORDER BY datname";

std::shared_ptr<velmora::DB> OpenMonitor(rig::PgCluster& c, const std::string& extra = "") {
  return areas_test::Open(areas_test::MonitorDsn(c) + extra);
}

TEST(PgWraparoundExporter, EveryDatabaseAgeLiesBetweenSuperuserReadings) {
  auto& c = WrapCluster();
  // Ages that differ between databases: a freeze in one after consuming IDs everywhere.
  ConsumeXids(c, 500, "busy");
  // Must follow the consumption. The freeze moves this database's datfrozenxid close to the next
  // ID while the others keep their old one; done first, it would leave `frozen` to age by the same
  // 500.
  c.Psql("VACUUM FREEZE", "frozen");
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);

  auto xid_before = CountsByKey(c.Psql(kAgesSQL));
  auto mxid_before = CountsByKey(c.Psql(kMxidAgesSQL));
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  EXPECT_TRUE(
      areas::Declare<areas::kWraparoundArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  auto xid_after = CountsByKey(c.Psql(kAgesSQL));
  auto mxid_after = CountsByKey(c.Psql(kMxidAgesSQL));

  auto xid = SampleMap(sink, "pg_database_xid_age");
  auto mxid = SampleMap(sink, "pg_database_mxid_age");
  std::set<std::string> names, want_names;
  for (const auto& [name, v] : xid) names.insert(name);
  for (const auto& [name, v] : xid_after) want_names.insert(name);
  EXPECT_EQ(names, want_names);
  // template0 refuses connections, but its row is in pg_database, which the databases of a cluster
  // share, so its age is still expected.
  for (const char* must : {"template0", "template1", "postgres", "busy", "frozen"}) {
    EXPECT_EQ(names.count(must), 1u) << must;
  }
  for (const auto& [name, v] : xid) {
    EXPECT_GE(v, xid_before[name]) << name;
    EXPECT_LE(v, xid_after[name]) << name;
  }
  ASSERT_EQ(mxid.size(), xid.size());
  for (const auto& [name, v] : mxid) {
    EXPECT_GE(v, mxid_before[name]) << name;
    EXPECT_LE(v, mxid_after[name]) << name;
  }
  // The freeze made its database younger than the rest: the labels follow the rows.
  EXPECT_LT(xid["frozen"], xid["template1"]);
  // With template1 at 740, for example, `frozen` may be at most 240.
  EXPECT_GE(xid["template1"] - xid["frozen"], 500);

  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "Starting wraparound collection"));
  EXPECT_TRUE(Contains(msgs, fmt::format("Collected ages of {} databases", xid.size())));
  EXPECT_TRUE(Contains(
      msgs, fmt::format("Successfully collected wraparound data: {} databases, "
                        "autovacuum_freeze_max_age={}, autovacuum_multixact_freeze_max_age={}",
                        xid.size(), kFreezeMaxAge, kMultixactFreezeMaxAge)));
  // Each database gives two samples and the settings two more: five databases make 12 samples.
  EXPECT_TRUE(Contains(msgs, fmt::format("Successfully exported {} wraparound metrics for {} "
                                         "databases",
                                         sink.samples.size(), xid.size())));
}

TEST(PgWraparoundExporter, ConsumedTransactionIdsRaiseTheAge) {
  auto& c = WrapCluster();
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  auto exporter = areas::Declare<areas::kWraparoundArea>().New({db, kInstance, kUri});
  VectorSink first;
  ASSERT_TRUE(exporter->Collect(first, *db));
  constexpr int kConsumed = 1000;
  ConsumeXids(c, kConsumed, "busy");
  VectorSink second;
  ASSERT_TRUE(exporter->Collect(second, *db));

  auto before = SampleMap(first, "pg_database_xid_age");
  auto after = SampleMap(second, "pg_database_xid_age");
  ASSERT_EQ(before.count("busy"), 1u);
  // At least, not exactly: other transactions on the cluster may take IDs between the two scrapes
  // as well.
  EXPECT_GE(after["busy"] - before["busy"], kConsumed);
  // The age counts from the cluster-wide next ID: every database ages alike.
  EXPECT_GE(after["template0"] - before["template0"], kConsumed);
  EXPECT_GE(after["postgres"] - before["postgres"], kConsumed);
}

TEST(PgWraparoundExporter, SettingsEqualShow) {
  auto& c = WrapCluster();
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  ASSERT_TRUE(
      areas::Declare<areas::kWraparoundArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  struct Setting {
    const char* family;
    const char* name;
    const char* configured;
  };
  const Setting settings[] = {
      {"pg_settings_autovacuum_freeze_max_age", "autovacuum_freeze_max_age", kFreezeMaxAge},
      {"pg_settings_autovacuum_multixact_freeze_max_age", "autovacuum_multixact_freeze_max_age",
       kMultixactFreezeMaxAge},
  };
  for (const auto& s : settings) {
    std::string shown = c.Psql(std::string("SHOW ") + s.name);
    // Shows that the start options took effect; otherwise the next check could pass on a default.
    EXPECT_EQ(shown, s.configured);
    // These settings have no unit, so SHOW prints a bare number that std::stod reads whole.
    EXPECT_EQ(Single(sink, s.family), std::stod(shown)) << s.family;
  }
}

// Every family the declaration gives is sent, as declared; the texts themselves are the golden
// list's (tests/src/areas/golden_declarations_test.cpp).
TEST(PgWraparoundExporter, FamiliesHelpTextsAndLabels) {
  auto& c = WrapCluster();
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  const areas::Declared& area = areas::Declare<areas::kWraparoundArea>();
  area.New({db, kInstance, kUri})->Collect(sink);
  std::map<std::string, expo::DescPtr> declared;
  // Indexed by name so that each sample can be checked against its own declaration, whatever the
  // order.
  for (const expo::DescPtr& d : area.Describe()) declared[d->name] = d;
  // The page sorts families and samples: the order they are sent in does not show.
  std::set<std::string> sent;
  for (const auto& s : sink.samples) {
    sent.insert(s.desc->name);
    auto it = declared.find(s.desc->name);
    // Has to stop the test, because `it` is dereferenced right after.
    ASSERT_NE(it, declared.end()) << s.desc->name;
    EXPECT_EQ(s.desc->help, it->second->help);
    EXPECT_EQ(s.desc->label_names, it->second->label_names);
    // Only the first two label values are compared, as the age samples also carry the database.
    EXPECT_EQ(s.label_values[0], kInstance);
    EXPECT_EQ(s.label_values[1], kUri);
  }
  std::set<std::string> want;
  for (const auto& [name, d] : declared) want.insert(name);
  // Sets reduce the many samples of an age family to one name. Together with the lookup above,
  // this catches a declared family that was not sent as well as an undeclared one that was.
  EXPECT_EQ(sent, want);
}

// A pg_database of the test's own without datminmxid fails the ages but not the settings.
TEST(PgWraparoundExporter, FailedAgesStillSendTheSettingsAndFailTheArea) {
  auto& c = WrapCluster();
  areas_test::MakeSchema(c, "wrap_nomxid",
                         "CREATE VIEW wrap_nomxid.pg_database AS SELECT datname, datfrozenxid "
                         "FROM pg_catalog.pg_database;"
                         "GRANT USAGE ON SCHEMA wrap_nomxid TO PUBLIC;"
                         "GRANT SELECT ON wrap_nomxid.pg_database TO PUBLIC");
  // pg_catalog is named last on purpose: left out, it would be searched first and the view would
  // not be found.
  auto db = OpenMonitor(c, " search_path=wrap_nomxid,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  EXPECT_FALSE(
      areas::Declare<areas::kWraparoundArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  // The view does have datfrozenxid, yet the transaction ages are absent too: the age query fails
  // as a whole.
  EXPECT_TRUE(sink.Named("pg_database_xid_age").empty());
  EXPECT_TRUE(sink.Named("pg_database_mxid_age").empty());
  // Just the two settings: failed ages are left out, not sent as 0.
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(Single(sink, "pg_settings_autovacuum_freeze_max_age"), std::stod(kFreezeMaxAge));
  EXPECT_EQ(Single(sink, "pg_settings_autovacuum_multixact_freeze_max_age"),
            std::stod(kMultixactFreezeMaxAge));
  EXPECT_TRUE(Contains(Messages(mark),
                       "Failed to query database ages: pq: column \"datminmxid\" does not exist"))
      << fmt::format("{}", fmt::join(Messages(mark), "\n"));
}

}  // namespace
}  // namespace metrics
