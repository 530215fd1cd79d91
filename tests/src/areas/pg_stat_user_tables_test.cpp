/*
 * Checks the reading of pg_stat_user_tables into records and their export as samples, against a
 * live PostgreSQL cluster. The collector tests share one prepared database and compare each record
 * with psql's row for the same table; views placed in schemas of their own stand in for the system
 * view to bring about a lacking column, unreadable rows and odd times. Log lines since a mark show
 * which path a scrape took and how many rows it read. The exporter tests use other databases and
 * follow the records on into a sink, and at the end through a registry that gathers five areas
 * together. Counters arrive late, so setups wait for the values they caused before reading the
 * expected ones.
 */
#include "areas/pg_stat_user_tables.h"

#include <gtest/gtest.h>

#include "areas/pg_stat_bgwriter.h"
#include "areas/pg_stat_database.h"
#include "areas/pg_stat_replication.h"
#include "areas/pg_stat_user_indexes.h"
#include "expo/registry.h"
#include "src/areas/declared.h"
#include "src/areas/pg_stat_test_support.h"
#include "src/metrics/pg_stat_test_exporters.h"

namespace {

using areas_test::Cluster;
using areas_test::LogCapture;

// The select list, the column positions and the family names below all come from this declaration,
// which keeps psql's rows and the records' texts in the same column order.
const areas::Declared& Tables() {
  return areas::Declare<areas::kUserTablesArea>();
}

// What the area reads of a table, as psql shows it.
std::vector<std::string> Fields(const areas::PgStatUserTable& t) {
  return areas_test::Texts(areas::kUserTablesArea, t);
}

using PsqlTables = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// Every table's row by schema and table name.
PsqlTables ReadPsql(rig::PgCluster& c) {
  // The column positions are looked up by name, so the order of the declared columns may change
  // without touching this function.
  const std::string sql =
      "SELECT " + areas_test::PsqlColumns(Tables()) + " FROM pg_catalog.pg_stat_user_tables";
  const size_t schema = areas_test::ColumnIndex(Tables(), "schemaname");
  const size_t table = areas_test::ColumnIndex(Tables(), "tablename");
  PsqlTables out;
  for (auto& row : areas_test::PsqlRows(areas_test::SettledPsql(c, sql, "tabdb"))) {
    // The key is a pair and not a joined name, so "a.b" with c and a with "b.c" keep separate rows
    // here although the collection merges them.
    out[{row.at(schema), row.at(table)}] = row;
  }
  return out;
}

// Tables with a history: scanned, changed, vacuumed and analyzed by hand; one never vacuumed;
// two whose names share the key a.b.c; one whose names need quoting.
void PrepareTables(rig::PgCluster& c) {
  areas_test::EnsureDatabase(c, "tabdb");
  // The sales schema marks a finished setup. Running the steps again would fail on CREATE SCHEMA
  // and would also raise the counters, and a later test counts on exactly two vacuums of the
  // quoted table.
  if (c.Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'sales'", "tabdb") == "1") return;
  // Each step waits until the counter it moves is seen to move, so that the readings that
  // follow agree with each other.
  auto counter = [&](const std::string& column, const std::string& table) {
    // Gives a scalar subquery that can be compared within a larger condition. The table is written
    // as it would stand in SQL and goes into a literal, so single quotes in it must already be
    // doubled.
    return "(SELECT " + column + " FROM pg_stat_user_tables WHERE relid = '" + table +
           "'::regclass)";
  };
  auto step = [&](const std::string& sql, const std::string& column, const std::string& table) {
    // The old value is read before the statement runs; read afterwards it might already include
    // the change, and the wait would never see it exceeded. It becomes part of the SQL text, so
    // the counter must not be NULL; idx_scan is a number here because sales.orders has a primary
    // key.
    const std::string was = c.Psql("SELECT " + counter(column, table), "tabdb");
    c.PsqlFlushing(sql, "tabdb");
    c.WaitForStatistics("SELECT " + counter(column, table) + " > " + was, "tabdb");
  };
  // Leaves sales.orders with 100 inserts, 10 updates for ids 1 to 10 and 5 deletes for ids 96 to
  // 100. The table "a.b".c stays empty, and the last table's name is x"y in the schema we'ird.
  c.PsqlFlushing(
      "CREATE SCHEMA sales;"
      "CREATE TABLE sales.orders (id int PRIMARY KEY, v int);"
      "INSERT INTO sales.orders SELECT g, g FROM generate_series(1, 100) g;"
      "UPDATE sales.orders SET v = v + 1 WHERE id <= 10;"
      "DELETE FROM sales.orders WHERE id > 95;"
      "CREATE TABLE public.items (n int);"
      "INSERT INTO public.items VALUES (1), (2), (3);"
      "CREATE SCHEMA \"a.b\"; CREATE TABLE \"a.b\".c (x int);"
      "CREATE SCHEMA a; CREATE TABLE a.\"b.c\" (x int); INSERT INTO a.\"b.c\" VALUES (1);"
      "CREATE SCHEMA \"we'ird\"; CREATE TABLE \"we'ird\".\"x\"\"y\" (x int);"
      "INSERT INTO \"we'ird\".\"x\"\"y\" VALUES (7);",
      "tabdb");
  const std::string weird = "\"we''ird\".\"x\"\"y\"";  // as a literal for regclass
  // All inserted, updated and deleted rows must be counted before the steps start. The empty table
  // "a.b".c has no change to wait for.
  c.WaitForStatistics("SELECT " + counter("n_tup_ins", "sales.orders") + " = 100 AND " +
                          counter("n_tup_upd", "sales.orders") + " = 10 AND " +
                          counter("n_tup_del", "sales.orders") + " = 5 AND " +
                          counter("n_tup_ins", "public.items") + " = 3 AND " +
                          counter("n_tup_ins", "a.\"b.c\"") + " = 1 AND " +
                          counter("n_tup_ins", weird) + " = 1",
                      "tabdb");
  step("SELECT count(*) FROM sales.orders", "seq_scan", "sales.orders");
  // On such a small table the planner may choose a sequential scan, which would not move idx_scan
  // and would leave the step waiting.
  step("SET enable_seqscan = off; SELECT v FROM sales.orders WHERE id = 5", "idx_scan",
       "sales.orders");
  step("VACUUM sales.orders", "vacuum_count", "sales.orders");
  step("ANALYZE sales.orders", "analyze_count", "sales.orders");
  // Run twice so that the count becomes 2, a value that differs from the single vacuum of
  // sales.orders.
  step("VACUUM \"we'ird\".\"x\"\"y\"", "vacuum_count", weird);
  step("VACUUM \"we'ird\".\"x\"\"y\"", "vacuum_count", weird);
}

TEST(PgStatUserTablesCollector, EveryTableWithTheValuesPsqlShows) {
  auto& c = Cluster();
  PrepareTables(c);
  auto want = ReadPsql(c);
  auto db = areas_test::Open(c.Dsn("postgres", "", "tabdb"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserTables(*db);

  // Two of the tables share a key: one entry fewer than rows.
  EXPECT_EQ(coll.Tables.size(), want.size() - 1);
  // PrepareTables makes five tables, two of them with the key a.b.c, so five rows give four
  // entries. Iterating yields the records themselves, and each is checked against the key it
  // builds.
  for (const auto& t : coll.Tables) {
    std::string key;
    t.AppendKey(key);
    EXPECT_EQ(key, t.SchemaName + "." + t.TableName);
    // Comparing addresses shows that the lookup leads to this very record and not to an equal one
    // elsewhere.
    EXPECT_EQ(&coll.Tables.at(key), &t);
    // The search uses the two names apart, so the entry kept for a.b.c is compared with the row it
    // came from and not with the other table's.
    auto it = want.find({t.SchemaName, t.TableName});
    ASSERT_NE(it, want.end()) << key;
    EXPECT_EQ(Fields(t), it->second) << key;
  }
  ASSERT_TRUE(coll.Tables.count("sales.orders"));
  const auto& orders = coll.Tables.at("sales.orders");
  EXPECT_EQ(orders.SchemaName, "sales");
  EXPECT_EQ(orders.TableName, "orders");
  // A vacuum or analyze run by hand sets last_vacuum and last_analyze; the autovacuum times are
  // kept in columns of their own and stay NULL as long as autovacuum has not handled the table.
  EXPECT_TRUE(orders.LastVacuum.has_value());
  EXPECT_TRUE(orders.LastAnalyze.has_value());
  EXPECT_FALSE(orders.LastAutovacuum.has_value());
  ASSERT_TRUE(coll.Tables.count("public.items"));
  EXPECT_FALSE(coll.Tables.at("public.items").LastVacuum.has_value());
  ASSERT_TRUE(coll.Tables.count("a.b.c"));
  const auto& dup = coll.Tables.at("a.b.c");
  // Either of the two tables may win, but the record must hold one table's names and not a
  // mixture.
  EXPECT_TRUE((dup.SchemaName == "a.b" && dup.TableName == "c") ||
              (dup.SchemaName == "a" && dup.TableName == "b.c"));

  // This line counts the rows read, five for the prepared tables, while the next one counts the
  // entries kept, four.
  EXPECT_EQ(log.Lines(mark, "Full query processed " + std::to_string(want.size()) +
                                " user tables successfully")
                .size(),
            1u)
      << log.Since(mark);
  EXPECT_EQ(log.Lines(mark, "Successfully collected pg_stat_user_tables data for " +
                                std::to_string(want.size() - 1) + " tables")
                .size(),
            1u);
}

TEST(PgStatUserTablesCollector, ViewWithoutModSinceAnalyzeTakesTheCompatiblePath) {
  auto& c = Cluster();
  PrepareTables(c);
  // An empty expression leaves the column out of the view, and the others are taken from the
  // system view, so only n_mod_since_analyze differs from what psql reads.
  areas_test::MakeSchema(c, "tab_nomod",
                         "CREATE VIEW tab_nomod.pg_stat_user_tables AS " +
                             areas_test::ViewSelect(Tables(), {{"n_mod_since_analyze", ""}},
                                                    areas_test::Others::kSystemView) +
                             " FROM pg_catalog.pg_stat_user_tables",
                         "tabdb");
  auto want = ReadPsql(c);
  auto db = areas_test::Open(areas_test::CompatDsn(c, "tab_nomod", "tabdb"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserTables(*db);

  EXPECT_EQ(coll.Tables.size(), want.size() - 1);
  for (const auto& t : coll.Tables) {
    const std::string key = t.SchemaName + "." + t.TableName;
    auto it = want.find({t.SchemaName, t.TableName});
    ASSERT_NE(it, want.end()) << key;
    // The lacking column is the one permitted difference: the rest of the record must still equal
    // psql's row from the system view.
    EXPECT_EQ(Fields(t), areas_test::WithoutColumn(Tables(), it->second, "n_mod_since_analyze"))
        << key;
  }
  // Read through bound parameters although the names hold quotes.
  ASSERT_TRUE(coll.Tables.count("we'ird.x\"y"));
  // Matches the two VACUUM steps of PrepareTables. The schema name holds a single quote and the
  // table name a double quote, so a query built by plain pasting would break on this table.
  EXPECT_EQ(coll.Tables.at("we'ird.x\"y").VacuumCount, 2);

  // The full query is tried first and fails on the lacking column, and only then does the
  // compatible one run.
  EXPECT_EQ(log.Lines(mark,
                      "Full query failed, trying compatible query: pq: column "
                      "\"n_mod_since_analyze\" does not exist")
                .size(),
            1u)
      << log.Since(mark);
  // One line per row read; the two tables named a.b.c log the same text.
  for (const auto& [names, fields] : want) {
    std::string shown = names.first + "." + names.second;
    size_t same = 0;
    // Adds 1 for each row with the same joined name, the row itself included: 2 for a.b.c and 1
    // for the others.
    for (const auto& [other, f] : want) same += (other.first + "." + other.second) == shown;
    EXPECT_EQ(log.Lines(mark, "Failed to get optional field n_mod_since_analyze for table " +
                                  shown + ": pq: column \"n_mod_since_analyze\" does not exist")
                  .size(),
              same)
        << shown;
  }
  // The total closes the gap left by the loop, which would not notice lines about tables that psql
  // does not show.
  EXPECT_EQ(log.Lines(mark, "Failed to get optional field").size(), want.size());
  EXPECT_EQ(log.Lines(mark, "Compatible query processed " + std::to_string(want.size()) +
                                " user tables successfully")
                .size(),
            1u);
}

// The columns read alone need no second connection: on one pinned connection, or a pool of one,
// the compatible path reads them all the same.
TEST(PgStatUserTablesCollector, CompatiblePathOnOneConnection) {
  auto& c = Cluster();
  PrepareTables(c);
  // The view has a schema of its own, so this test does not depend on the one made for the test
  // above.
  areas_test::MakeSchema(c, "tab_nomod1",
                         "CREATE VIEW tab_nomod1.pg_stat_user_tables AS " +
                             areas_test::ViewSelect(Tables(), {{"n_mod_since_analyze", ""}},
                                                    areas_test::Others::kSystemView) +
                             " FROM pg_catalog.pg_stat_user_tables",
                         "tabdb");
  auto want = ReadPsql(c);
  auto db = areas_test::Open(areas_test::CompatDsn(c, "tab_nomod1", "tabdb"));
  ASSERT_TRUE(db);
  // With a single connection allowed, a scrape that asked for a second one while still holding the
  // first would wait for itself.
  db->SetMaxOpenConns(1);
  for (const bool pinned : {true, false}) {
    // The deadline turns such a wait into a failed check instead of a test that hangs. Each round
    // starts a new one, so the first cannot use up the time of the second.
    auto scrape = db->WithDeadline(base::Deadline::After(std::chrono::seconds(20)));
    // Unpinned, the scrape goes through the pool and its limit of one; pinned, it works on one
    // fixed connection. Both must give the same records.
    auto on = pinned ? scrape->Pinned() : scrape;
    auto coll = areas::ScrapePgStatUserTables(*on);
    EXPECT_EQ(coll.Tables.size(), want.size() - 1) << pinned;
    for (const auto& t : coll.Tables) {
      auto it = want.find({t.SchemaName, t.TableName});
      ASSERT_NE(it, want.end()) << t.SchemaName << "." << t.TableName;
      EXPECT_EQ(Fields(t), areas_test::WithoutColumn(Tables(), it->second, "n_mod_since_analyze"))
          << t.SchemaName << "." << t.TableName << " pinned " << pinned;
    }
    // Records that match could still have come together with a late timeout, so the outcome is
    // checked separately.
    EXPECT_FALSE(on->outcome().deadline_exceeded) << pinned;
  }
}

TEST(PgStatUserTablesCollector, UnreadableRowsAndTimesOfAViewOfOurOwn) {
  auto& c = Cluster();
  // A fractional counter makes its row unreadable; NULL reads as 0, a time that is no time as
  // unset, a time with a fraction as its whole seconds.
  const areas_test::Given bad = {{"tablename", "'bad'"}, {"seq_scan", "1.5::numeric"}};
  // The cast to numeric matches the other row's type, since UNION ALL gives each column a single
  // type. A 3 of that type still reads as a whole number, while 1.5 does not.
  const areas_test::Given good = {{"tablename", "'good'"},
                                  {"seq_scan", "3::numeric"},
                                  {"idx_scan", "NULL::bigint"},
                                  {"last_vacuum", "'garbage'"},
                                  {"last_analyze", "'2024-01-01T00:00:00.5Z'"}};
  // The unreadable row is written first in the union, and the good one must be read all the same.
  // Columns not named above get made-up values.
  areas_test::MakeSchema(c, "tab_rows",
                         "CREATE VIEW tab_rows.pg_stat_user_tables AS " +
                             areas_test::ViewSelect(Tables(), bad, areas_test::Others::kMadeUp) +
                             " UNION ALL " +
                             areas_test::ViewSelect(Tables(), good, areas_test::Others::kMadeUp));
  auto db = areas_test::Open(areas_test::CompatDsn(c, "tab_rows"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserTables(*db);
  ASSERT_EQ(coll.Tables.size(), 1u);
  // Made-up text is the column's name.
  ASSERT_TRUE(coll.Tables.count("schemaname.good"));
  const auto& t = coll.Tables.at("schemaname.good");
  // The time 2024-01-01T00:00:00.5Z is 1704067200.5 in Unix seconds and is kept as 1704067200,
  // while the garbage time becomes an empty text.
  EXPECT_EQ(Fields(t), areas_test::MadeUpTexts(Tables(), {{"tablename", "good"},
                                                          {"seq_scan", "3"},
                                                          {"idx_scan", "0"},
                                                          {"last_vacuum", ""},
                                                          {"last_analyze", "1704067200"}}));
  EXPECT_EQ(log.Lines(mark, "Failed to scan row for table: ").size(), 1u) << log.Since(mark);
  // A time that cannot be parsed is logged and left unset but does not cost the row, unlike a
  // counter that cannot be read.
  EXPECT_EQ(log.Lines(mark, "Failed to parse time field: parsing time \"garbage\"").size(), 1u);
  // Only rows that could be read are counted, so the two rows of the view give 1.
  EXPECT_EQ(log.Lines(mark, "Full query processed 1 user tables successfully").size(), 1u);
}

TEST(PgStatUserTablesCollector, ViewHiddenFromTheRoleGivesAnEmptyCollection) {
  auto& c = Cluster();
  PrepareTables(c);
  // The guard must stay alive until the scrape below is done, so it is a named local and not a
  // temporary.
  areas_test::HiddenView hidden(c, "pg_stat_user_tables", "tabdb");
  auto db = areas_test::Open(areas_test::MonitorDsn(c, "tabdb"));
  ASSERT_TRUE(db);
  auto& log = LogCapture::Get();
  auto mark = log.Mark();
  auto coll = areas::ScrapePgStatUserTables(*db);
  EXPECT_TRUE(coll.Tables.empty());
  // Being unable to see the view counts as an ordinary case: the result is empty and the log says
  // why.
  EXPECT_EQ(log.Lines(mark, "pg_stat_user_tables table does not exist, returning empty collection")
                .size(),
            1u)
      << log.Since(mark);
}

TEST(PgStatUserTablesExporter, EveryFamilyPerTableWithSchemaAndTable) {
  auto& c = Cluster();
  areas_test::EnsureDatabase(c, "tabx");
  // Dropping the schema and both public tables first lets the test run again with counters that
  // start from zero. Ids 1 to 4 are updated and 46 to 50 deleted, which gives the 4 and 5 awaited
  // next.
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
  // VACUUM is sent alone because it is refused inside a transaction block. Its counter is awaited
  // before ANALYZE starts, so the row read into want already contains both.
  c.PsqlFlushing("VACUUM sales.orders", "tabx");
  ASSERT_TRUE(c.WaitForStatistics("SELECT vacuum_count = 1 " + orders, "tabx"));
  c.PsqlFlushing("ANALYZE sales.orders", "tabx");
  ASSERT_TRUE(c.WaitForStatistics("SELECT analyze_count = 1 " + orders, "tabx"));
  // The select list comes from the declaration, so the row has the column order that
  // ExpectFamiliesShow is given along with the same declaration.
  auto want = areas_test::PsqlRows(
                  areas_test::SettledPsql(
                      c, "SELECT " + areas_test::PsqlColumns(Tables()) + " " + orders, "tabx"))
                  .at(0);
  auto& log = areas_test::LogCapture::Get();
  auto mark = log.Mark();
  auto e = areas::Declare<areas::kUserTablesArea>().New(
      areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx"))));
  auto sink = areas_test::CollectInto(*e);

  const auto families = areas_test::FamilyNames(Tables());
  areas_test::ExpectCommonLabels(sink, {"schema", "table"});
  auto by_table = areas_test::NamesByEntity(sink);
  ASSERT_EQ(by_table.size(), 3u);
  for (const auto& [labels, names] : by_table) EXPECT_EQ(names, families);
  // Three tables with one sample per family; a sample sent twice would raise the total even where
  // the sets of names agree.
  EXPECT_EQ(sink.samples.size(), 3 * families.size());
  areas_test::ExpectFamiliesShow(sink, Tables(), {"sales", "orders"}, want);
  // Any time after November 2023 exceeds 1.7e9 Unix seconds, whereas public.a was never vacuumed
  // and its unset time is sent as 0.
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
  // Both areas share this context and live through all rounds, so whatever they keep between
  // scrapes is put to the test.
  auto ctx = areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx_again")));
  auto tables = areas::Declare<areas::kUserTablesArea>().New(ctx);
  auto indexes = areas::Declare<areas::kUserIndexesArea>().New(ctx);
  // The number of tables goes from three to one and back to three, so records are both given up
  // and needed again. Only t2 is present in each round.
  const std::vector<std::vector<std::string>> rounds = {
      {"t1", "t2", "a_table_name_longer_than_a_short_string"}, {"t2"}, {"t3", "t2", "t4"}};
  int inserted = 0;
  for (const auto& names : rounds) {
    // Replacing the whole schema removes the tables of the round before, so their statistics rows
    // disappear from the view as well.
    std::string sql = "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;";
    for (const auto& n : names) {
      // Never reset between rounds, the counter gives t2 first 2, then 4, then 6 rows, which makes
      // a value kept from an earlier round visible.
      sql += "CREATE TABLE " + n + " (id int PRIMARY KEY); INSERT INTO " + n +
             " SELECT generate_series(1, " + std::to_string(++inserted) + ");";
    }
    c.PsqlFlushing(sql, "tabx_again");
    // Each table's rows are counted before the scrape reads them.
    std::string seen = "SELECT true";
    // For the second round inserted is 4 with one name, so t2 awaits 4 - 1 + 1 + 0 = 4. For the
    // last name of any round the sum comes to inserted itself.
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
    auto table_sink = areas_test::CollectInto(*tables);
    auto by_table = areas_test::NamesByEntity(table_sink);
    // Neither more nor fewer tables than this round's may be sent; the loop below then shows that
    // they are the right ones.
    ASSERT_EQ(by_table.size(), names.size());
    for (const auto& n : names) {
      const auto* s = table_sink.Find("pg_stat_user_tables_n_tup_ins_total", {"public", n});
      ASSERT_NE(s, nullptr) << n;
      EXPECT_EQ(s->value, std::stod(want_ins(n))) << n;
    }
    auto index_sink = areas_test::CollectInto(*indexes);
    // The primary key gives each table one index, so the index area must send one set of families
    // per name.
    EXPECT_EQ(
        index_sink.samples.size(),
        areas_test::FamilyNames(areas::Declare<areas::kUserIndexesArea>()).size() * names.size());
    for (const auto& n : names) {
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
  // An empty database must give no samples at all, not a set of zeros without a table to belong
  // to.
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(log.Lines(mark, "No user tables found in pg_stat_user_tables").size(), 1u)
      << log.Since(mark);
  EXPECT_TRUE(log.Lines(mark, "Exporting metrics for").empty());
}

// The five areas as one collector, as the service's registry sees them.
class FiveAreas : public expo::Collector {
 public:
  explicit FiveAreas(const areas::AreaContext& ctx)
      : bgwriter_(areas::Declare<areas::kBgwriterArea>().New(ctx)),
        database_(areas::Declare<areas::kDatabaseArea>().New(ctx)),
        tables_(areas::Declare<areas::kUserTablesArea>().New(ctx)),
        indexes_(areas::Declare<areas::kUserIndexesArea>().New(ctx)),
        replication_(areas::Declare<areas::kReplicationArea>().New(ctx)) {}
  // Nothing separates the samples of one area from the next in the sink, so names and labels alone
  // must keep them distinct.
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
  // Four indexes arise: c_pkey and i on "a.b".c, b.c_pkey and i on a."b.c". The two named i share
  // the key a.b.c.i, which leaves three entries.
  c.Psql(
      "DROP SCHEMA IF EXISTS \"a.b\" CASCADE; DROP SCHEMA IF EXISTS a CASCADE;"
      "CREATE SCHEMA \"a.b\"; CREATE TABLE \"a.b\".c (x int PRIMARY KEY);"
      "CREATE SCHEMA a; CREATE TABLE a.\"b.c\" (x int PRIMARY KEY);"
      "CREATE INDEX i ON \"a.b\".c (x); CREATE INDEX i ON a.\"b.c\" (x);",
      "tabx_dup");
  auto ctx = areas_test::Context(areas_test::Open(c.Dsn("postgres", "", "tabx_dup")));

  // The area is a temporary that lives until the end of this statement, long enough for the
  // collection into the sink.
  auto sink = areas_test::CollectInto(*areas::Declare<areas::kUserTablesArea>().New(ctx));
  auto by_table = areas_test::NamesByEntity(sink);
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
  // The first error is added to the message only if the list has one.
  ASSERT_TRUE(families.ok()) << (errors.errors.empty() ? "" : errors.errors[0]);
  EXPECT_TRUE(errors.errors.empty());
  size_t index_samples = 0;
  for (const auto& f : *families) {
    // Counts the samples of the index families alone, picked by a name that starts with this
    // prefix.
    if (f.name.rfind("pg_stat_user_indexes_", 0) == 0) index_samples += f.samples.size();
  }
  // One per family and index entry, of three entries: the two indexes i share the key a.b.c.i,
  // while the primary keys (c_pkey and b.c_pkey) keep keys of their own.
  EXPECT_EQ(index_samples,
            3 * areas_test::FamilyNames(areas::Declare<areas::kUserIndexesArea>()).size());
}

}  // namespace
