/*
 * Checks what the user tables area sends to a metrics sink, along with the user indexes area where
 * the two must agree. Each test prepares its own database on a live PostgreSQL cluster, waits
 * until the statistics show the prepared changes, runs the exporter into a sink and compares the
 * samples with values read through psql or known from the setup. Areas are built from a context
 * holding an open database and can collect repeatedly, which one test uses to look for leftovers
 * of earlier scrapes. The last test puts five areas behind one collector and gathers them through
 * a registry, where clashing samples would be an error.
 */
#include "areas/pg_stat_user_tables.h"

#include <gtest/gtest.h>

#include "areas/pg_stat_bgwriter.h"
#include "areas/pg_stat_database.h"
#include "areas/pg_stat_replication.h"
#include "areas/pg_stat_user_indexes.h"
#include "expo/registry.h"
#include "src/areas/declared.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;

// The same values through psql, in family order, for one table.
std::vector<double> PsqlValues(rig::PgCluster& c, const std::string& dbname,
                               const std::string& schema, const std::string& table) {
  // The columns must stand in the order of the exported families, since the caller pairs them by
  // position. COALESCE turns NULL into 0, as for idx_scan on a table without indexes or a vacuum
  // time never set, and floor cuts times to whole seconds. The names are pasted into SQL literals,
  // so they must hold no single quotes, and at(0) needs the table to exist.
  auto row = areas_test::PsqlRows(
                 areas_test::SettledPsql(
                     c,
                     "SELECT seq_scan, seq_tup_read, COALESCE(idx_scan, 0), "
                     "COALESCE(idx_tup_fetch, 0), n_tup_ins, n_tup_upd, n_tup_del, n_tup_hot_upd, "
                     "n_live_tup, n_dead_tup, n_mod_since_analyze, vacuum_count, "
                     "autovacuum_count, COALESCE(floor(extract(epoch FROM last_vacuum)), 0), "
                     "COALESCE(floor(extract(epoch FROM last_autovacuum)), 0), analyze_count, "
                     "autoanalyze_count, COALESCE(floor(extract(epoch FROM last_analyze)), 0), "
                     "COALESCE(floor(extract(epoch FROM last_autoanalyze)), 0) "
                     "FROM pg_stat_user_tables WHERE schemaname = '" +
                         schema + "' AND relname = '" + table + "'",
                     dbname))
                 .at(0);
  std::vector<double> out;
  for (const auto& f : row) out.push_back(std::stod(f));
  return out;
}

TEST(PgStatUserTablesExporter, EveryFamilyPerTableWithSchemaAndTable) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "tabx");
  // The 50 inserted rows lose none to the update of ids 1 to 4, and ids 46 to 50 are deleted: 50
  // inserts, 4 updates and 5 deletes, the numbers awaited below.
  c.PsqlFlushing(
      "DROP SCHEMA IF EXISTS sales CASCADE; DROP TABLE IF EXISTS public.a, public.b;"
      "CREATE SCHEMA sales; CREATE TABLE sales.orders (id int PRIMARY KEY, v int);"
      "INSERT INTO sales.orders SELECT g, g FROM generate_series(1, 50) g;"
      "UPDATE sales.orders SET v = 0 WHERE id < 5; DELETE FROM sales.orders WHERE id > 45;"
      "CREATE TABLE public.a (x int); CREATE TABLE public.b (x int);",
      "tabx");
  const std::string orders = "FROM pg_stat_user_tables WHERE relid = 'sales.orders'::regclass";
  ASSERT_TRUE(c.WaitForStatistics(
      "SELECT n_tup_ins = 50 AND n_tup_upd = 4 AND n_tup_del = 5 " + orders, "tabx"));
  // VACUUM cannot run inside a transaction block, so it is sent apart from the other statements.
  // Waiting after it and again after ANALYZE keeps late statistics from changing the row once it
  // has been read as expected.
  c.PsqlFlushing("VACUUM sales.orders", "tabx");
  ASSERT_TRUE(c.WaitForStatistics("SELECT vacuum_count = 1 " + orders, "tabx"));
  c.PsqlFlushing("ANALYZE sales.orders", "tabx");
  ASSERT_TRUE(c.WaitForStatistics("SELECT analyze_count = 1 " + orders, "tabx"));
  auto want = PsqlValues(c, "tabx", "sales", "orders");
  auto& log = areas_test::LogCapture::Get();
  auto mark = log.Mark();
  auto e = areas::Declare<areas::kUserTablesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(areas::Declare<areas::kUserTablesArea>());
  // The loop below pairs want[i] with families[i], so a family added to the area needs its column
  // in PsqlValues at the same place.
  ASSERT_EQ(want.size(), families.size());
  areas_test::ExpectCommonLabels(sink, {"schema", "table"});
  auto by_table = areas_test::NamesByEntity(sink);
  // The three are sales.orders, public.a and public.b.
  ASSERT_EQ(by_table.size(), 3u);
  for (const auto& [labels, names] : by_table) EXPECT_EQ(names, families);
  EXPECT_EQ(sink.samples.size(), 3 * families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    const auto* s = sink.Find(families[i], {"sales", "orders"});
    ASSERT_NE(s, nullptr) << families[i];
    // Counts and whole seconds are held exactly by a double at this size, so plain equality is
    // enough.
    EXPECT_EQ(s->value, want[i]) << families[i];
  }
  // As Unix seconds 1.7e9 falls in November 2023, so a value above it is a real recent time and
  // not the 0 sent for a table never vacuumed.
  EXPECT_GT(sink.Find("pg_stat_user_tables_last_vacuum_time", {"sales", "orders"})->value, 1.7e9);
  EXPECT_EQ(sink.Find("pg_stat_user_tables_last_vacuum_time", {"public", "a"})->value, 0);
  EXPECT_EQ(log.Lines(mark, "Exporting metrics for 3 user tables").size(), 1u) << log.Since(mark);
  EXPECT_EQ(log.Lines(mark, "Successfully exported " + std::to_string(sink.samples.size()) +
                                " pg_stat_user_tables metrics for 3 tables")
                .size(),
            1u);
}

TEST(PgStatUserTablesExporter, EachScrapeSendsTheTablesAndIndexesItReadAndNoneBefore) {
  // The records' storage passes from one scrape to the next.
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "tabx_again");
  auto ctx = areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx_again")));
  auto tables = areas::Declare<areas::kUserTablesArea>().New(ctx);
  auto indexes = areas::Declare<areas::kUserIndexesArea>().New(ctx);
  // The second round has fewer tables than the first and the third has more again, so a record
  // left from an earlier round would show up. The long name needs storage outside the string
  // object in common libraries, and t2 returns each time with another row count.
  const std::vector<std::vector<std::string>> rounds = {
      {"t1", "t2", "a_table_name_longer_than_a_short_string"}, {"t2"}, {"t3", "t2", "t4"}};
  int inserted = 0;
  for (const auto& names : rounds) {
    std::string sql = "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;";
    for (const auto& n : names) {
      // The counter runs on across rounds, so no two tables get the same number of rows: 1, 2, 3,
      // then 4, then 5, 6, 7. For t2 that means 2, 4 and 6, and a stale value cannot pass for a
      // new one.
      sql += "CREATE TABLE " + n + " (id int PRIMARY KEY); INSERT INTO " + n +
             " SELECT generate_series(1, " + std::to_string(++inserted) + ");";
    }
    c.PsqlFlushing(sql, "tabx_again");
    // Each table's rows are counted before the scrape reads them.
    std::string seen = "SELECT true";
    // Works back from the last number to that of table i. In the third round inserted is 7 and
    // there are 3 names, so t3 awaits 7 - 3 + 1 + 0 = 5 and t2 awaits 6.
    for (size_t i = 0; i < names.size(); ++i) {
      seen += " AND (SELECT n_tup_ins FROM pg_stat_user_tables WHERE relname = '" + names[i] +
              "') = " +
              std::to_string(inserted - static_cast<int>(names.size()) + 1 + static_cast<int>(i));
    }
    ASSERT_TRUE(c.WaitForStatistics(seen, "tabx_again"));
    auto want_ins = [&](const std::string& n) {
      return areas_test::PsqlRows(
                 areas_test::SettledPsql(
                     c, "SELECT n_tup_ins FROM pg_stat_user_tables WHERE relname = '" + n + "'",
                     "tabx_again"))
          .at(0)
          .at(0);
    };
    // The same two area objects serve all rounds; building new ones here would no longer test what
    // is carried over.
    auto table_sink = areas_test::CollectInto(*tables);
    auto by_table = areas_test::NamesByEntity(table_sink);
    // The entity count must match this round exactly, so a dropped table that is still sent fails
    // here.
    ASSERT_EQ(by_table.size(), names.size());
    for (const auto& n : names) {
      const auto* s = table_sink.Find("pg_stat_user_tables_n_tup_ins_total", {"public", n});
      ASSERT_NE(s, nullptr) << n;
      EXPECT_EQ(s->value, std::stod(want_ins(n))) << n;
    }
    auto index_sink = areas_test::CollectInto(*indexes);
    // Each table has just one index, that of its primary key, so there is one full set of families
    // per table.
    EXPECT_EQ(
        index_sink.samples.size(),
        areas_test::FamilyNames(areas::Declare<areas::kUserIndexesArea>()).size() * names.size());
    for (const auto& n : names) {
      // PostgreSQL names the index of a primary key after its table with _pkey added, and even the
      // long name stays within the 63 bytes allowed.
      EXPECT_NE(index_sink.Find("pg_stat_user_indexes_idx_scan_total", {"public", n, n + "_pkey"}),
                nullptr)
          << n;
    }
  }
}

TEST(PgStatUserTablesExporter, NoTablesNoSamples) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "tabx_empty");
  auto& log = areas_test::LogCapture::Get();
  auto mark = log.Mark();
  auto e = areas::Declare<areas::kUserTablesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx_empty"))));
  auto sink = areas_test::CollectInto(*e);
  EXPECT_TRUE(sink.samples.empty());
  // The empty case has a log line of its own and must not reach the export message checked next.
  EXPECT_EQ(log.Lines(mark, "No user tables found in pg_stat_user_tables").size(), 1u)
      << log.Since(mark);
  EXPECT_TRUE(log.Lines(mark, "Exporting metrics for").empty());
}

// The five areas as one collector, as the service's registry sees them.
class FiveAreas : public expo::Collector {
 public:
  // All five areas are made from the same context and so work on the same database.
  explicit FiveAreas(const areas::AreaContext& ctx)
      : bgwriter_(areas::Declare<areas::kBgwriterArea>().New(ctx)),
        database_(areas::Declare<areas::kDatabaseArea>().New(ctx)),
        tables_(areas::Declare<areas::kUserTablesArea>().New(ctx)),
        indexes_(areas::Declare<areas::kUserIndexesArea>().New(ctx)),
        replication_(areas::Declare<areas::kReplicationArea>().New(ctx)) {}
  // The areas write one after another into the same sink, so the registry gets their samples as
  // one collection and can find clashes between them.
  void Collect(expo::SampleSink& sink) override {
    bgwriter_->Collect(sink);
    database_->Collect(sink);
    tables_->Collect(sink);
    indexes_->Collect(sink);
    replication_->Collect(sink);
  }

 private:
  std::unique_ptr<const areas::Area> bgwriter_;
  std::unique_ptr<const areas::Area> database_;
  std::unique_ptr<const areas::Area> tables_;
  std::unique_ptr<const areas::Area> indexes_;
  std::unique_ptr<const areas::Area> replication_;
};

TEST(PgStatUserTablesExporter, NamesSharingAKeyGatherWithoutError) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "tabx_dup");
  // Both tables join to the key a.b.c and both indexes named i to a.b.c.i, while the primary keys
  // add one index to each table: four index rows in all.
  c.Psql(
      "DROP SCHEMA IF EXISTS \"a.b\" CASCADE; DROP SCHEMA IF EXISTS a CASCADE;"
      "CREATE SCHEMA \"a.b\"; CREATE TABLE \"a.b\".c (x int PRIMARY KEY);"
      "CREATE SCHEMA a; CREATE TABLE a.\"b.c\" (x int PRIMARY KEY);"
      "CREATE INDEX i ON \"a.b\".c (x); CREATE INDEX i ON a.\"b.c\" (x);",
      "tabx_dup");
  auto ctx = areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx_dup")));

  auto sink = areas_test::CollectInto(*areas::Declare<areas::kUserTablesArea>().New(ctx));
  auto by_table = areas_test::NamesByEntity(sink);
  // One entity is left of two tables; which one depends on the order of the rows, so both label
  // pairs are accepted below.
  ASSERT_EQ(by_table.size(), 1u);
  const auto& labels = by_table.begin()->first;
  EXPECT_TRUE((labels == std::vector<std::string>{"a.b", "c"}) ||
              (labels == std::vector<std::string>{"a", "b.c"}))
      << labels[0] << " / " << labels[1];

  // Samples of one gathering must not clash, or the scrape would fail as a whole.
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FiveAreas>(ctx)).ok());
  expo::GatherErrors errors;
  auto families = reg.Gather(&errors);
  // The message takes the first error only when there is one, since indexing an empty list is not
  // allowed.
  ASSERT_TRUE(families.ok()) << (errors.errors.empty() ? "" : errors.errors[0]);
  EXPECT_TRUE(errors.errors.empty());
  size_t index_samples = 0;
  for (const auto& f : *families) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (f.name.rfind("pg_stat_user_indexes_", 0) == 0) index_samples += f.samples.size();
  }
  // One per family and index entry, of three entries: the two indexes i share the key a.b.c.i,
  // while the primary keys (c_pkey and b.c_pkey) keep keys of their own.
  EXPECT_EQ(index_samples,
            3 * areas_test::FamilyNames(areas::Declare<areas::kUserIndexesArea>()).size());
}

}  // namespace
