// The statements area on every major with pg_stat_statements preloaded, the extension in a schema
// whose name needs quoting and a search_path that does not hold it, read by a pg_monitor role:
// values equal to psql's readings of the view, chosen series and `other` adding up to the view's
// totals without the exporter's role, the entries chosen on a made workload, toplevel from 14,
// texts cut and withheld, the text-reading call only when a chosen id lacks a text, and the
// area quiet where the extension cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "areas/pg_stat_statements.h"
#include "gotext/utf8.h"
#include "src/areas/collector_support.h"

namespace {

using areas_test::LogCapture;
using areas_test::PsqlRows;
using areas_test::VectorSink;
using collector_test::StatementLog;

// Unescaped, this is the SQL identifier "st""ats", which names a schema called st"ats; statements
// built here must paste in this spelling, since the bare name would not parse.
constexpr const char* kQuoted = "\"st\"\"ats\"";  // as SQL writes it
constexpr const char* kWorker = "vx_trust";       // the workload's role
constexpr const char* kCalls = "pg_stat_statements_calls_total";
constexpr const char* kExec = "pg_stat_statements_exec_seconds_total";
constexpr const char* kInfo = "pg_stat_statements_query_info";

// The superuser's sessions are not tracked, so that reading the view changes nothing in it.
rig::PgCluster& StatementsCluster(int major) {
  rig::PgOptions o;
  // track = all records statements run inside functions as well; with the default, top, the nested
  // call in the toplevel test would leave no entry.
  o.conf = {"autovacuum = off", "log_statement = 'all'",
            "shared_preload_libraries = 'pg_stat_statements'", "pg_stat_statements.track = all"};
  rig::PgCluster& c = areas_test::KeptCluster("statements", major, velmora_test::LoggedOptions(o));
  // The evil schema is created last, so finding it means the whole set-up has run; the cluster is
  // shared by the tests of one program and a second CREATE would fail.
  if (c.Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'evil'") == "0") {
    const std::string q = kQuoted;
    // The role's track setting comes first because it takes effect in sessions begun after it.
    // CREATE DATABASE cannot run inside a transaction block, so each one gets a call of its own.
    for (const std::string& sql :
         {std::string("ALTER ROLE postgres SET pg_stat_statements.track = 'none'"),
          "CREATE SCHEMA " + q + "; CREATE EXTENSION pg_stat_statements SCHEMA " + q +
              "; GRANT USAGE ON SCHEMA " + q + " TO pg_monitor",
          std::string("ALTER ROLE vx_monitor SET search_path = evil, public"),
          std::string("CREATE DATABASE nostmts"), std::string("CREATE DATABASE noright")}) {
      c.Psql(sql);
    }
    // A new schema grants USAGE to its owner alone, so in noright the extension exists but
    // vx_monitor cannot reach it; nostmts gets no extension at all.
    c.Psql("CREATE SCHEMA hidden; CREATE EXTENSION pg_stat_statements SCHEMA hidden", "noright");
    c.Psql("CREATE SCHEMA evil");
  }
  return c;
}

std::string Dsn(rig::PgCluster& c, const std::string& db = "postgres") {
  return c.Dsn("vx_monitor", "mon-secret", db) + " application_name=vx_statements";
}

void Reset(rig::PgCluster& c) {
  // Empties the view for every database and role, so that a test sees just its own workload; run
  // by the untracked superuser, the call leaves no entry behind.
  c.Psql(std::string("SELECT ") + kQuoted + ".pg_stat_statements_reset()");
}

// The view's entries without the exporter's role, by (queryid, database, user[, toplevel]).
using Key = std::vector<std::string>;
std::map<Key, std::pair<double, double>> ViewEntries(rig::PgCluster& c) {
  const bool top = c.major() >= 14;
  // Before 14 the view has no toplevel column; the literal '' holds its place, so calls stay at
  // r[4] and the time at r[5] on every major.
  auto rows = PsqlRows(c.Psql(
      std::string("SELECT s.queryid, d.datname, r.rolname, ") + (top ? "s.toplevel" : "''") +
      ", s.calls, s.total_exec_time FROM " + kQuoted +
      ".pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid JOIN pg_roles r ON r.oid = "
      "s.userid WHERE r.rolname <> 'vx_monitor'"));
  std::map<Key, std::pair<double, double>> out;
  for (const auto& r : rows) {
    if (r.size() != 6) continue;
    Key k = {r[0], r[1], r[2]};
    // psql prints booleans as t and f while the label says true or false, so the key is translated
    // to match the one Series builds.
    if (top) k.push_back(r[3] == "t" ? "true" : "false");
    // The view counts milliseconds and the metric seconds: a total_exec_time of 1500 is kept as
    // 1.5.
    out[k] = {std::stod(r[4]), std::stod(r[5]) / 1000};
  }
  return out;
}

// The exporter gets a bare pointer to the declaration and the caller keeps ownership, so tests
// declare it before the exporter, which is then destroyed first.
std::unique_ptr<metrics::VelmoraExporter> Exporter(
    std::shared_ptr<velmora::DB> db, const std::unique_ptr<const areas::Declared>& d) {
  return std::make_unique<metrics::VelmoraExporter>(
      areas::AreaContext{std::move(db), "stmts", "uri"}, metrics::VelmoraExporter::Clock(),
      metrics::SelfMetrics{true, "9.9.9", "abc"}, false, std::vector<const areas::Declared*>{},
      std::nullopt, d.get());
}

// With text_bytes at 0 no query texts are wanted; options not set here keep their defaults.
std::unique_ptr<const areas::Declared> Area(int64_t top, int64_t text_bytes = 0) {
  areas::StatementsOptions opts;
  opts.enabled = true;
  opts.top = top;
  opts.query_text_bytes = text_bytes;
  return areas::DeclareStatements(opts);
}

// Maps each sample's labels, less the leading instance and uri, to its value. For the counters the
// key then has the form ViewEntries uses, so the two can be looked up in each other; a repeated
// label set fails the test.
std::map<Key, double> Series(const VectorSink& sink, const std::string& family) {
  std::map<Key, double> out;
  for (const expo::Sample* s : sink.Named(family)) {
    Key k(s->label_values.begin() + 2, s->label_values.end());
    EXPECT_EQ(out.count(k), 0u) << family << " repeats a label set";
    out[k] = s->value;
  }
  return out;
}

// Distinct statements of known weight, as the workload role: one called often, one returning
// many rows, one writing temporary blocks, and a dozen light ones for `other`.
void Workload(rig::PgCluster& c) {
  std::string sql;
  for (int i = 1; i <= 12; ++i)
    sql += fmt::format("SELECT count(*) FROM pg_class WHERE oid = {};", -i * 1000 - i);
  // Forty runs of one text add up to a single entry with 40 calls, which puts it in the lead by
  // calls.
  for (int i = 0; i < 40; ++i) sql += "SELECT 1 AS often;";
  sql += "SELECT count(*) FROM (SELECT generate_series(1, 50000) AS many) g;";
  // Sends all 20000 rows to the client and so leads by rows; the statement before it generates
  // more but returns a single count.
  sql += "SELECT many FROM generate_series(1, 20000) many;";
  // 200000 integers take at least 800 kB, far beyond 64 kB of work_mem, so the sort goes to disk
  // and temp_blks_written rises above zero.
  sql +=
      "SET work_mem = '64kB'; SELECT count(*) FROM (SELECT g FROM generate_series(1, 200000) g "
      "ORDER BY g DESC) spill;";
  c.Psql(sql, "postgres", kWorker);
}

class Statements : public testing::TestWithParam<int> {};

TEST_P(Statements, ValuesEqualTheViewAndAddUpToItsTotals) {
  rig::PgCluster& c = StatementsCluster(GetParam());
  Reset(c);
  Workload(c);
  const auto decl = Area(2);
  auto exp = Exporter(areas_test::Open(Dsn(c)), decl);
  // The view is read on both sides of the scrape; equal readings prove that the numbers compared
  // below belong to the same moment.
  const auto before = ViewEntries(c);
  VectorSink sink;
  exp->Collect(sink);
  const auto after = ViewEntries(c);
  ASSERT_EQ(before, after) << "the workload's entries moved while the exporter read them";
  const auto calls = Series(sink, kCalls);
  const auto exec = Series(sink, kExec);
  ASSERT_FALSE(calls.empty());
  double calls_sum = 0, exec_sum = 0, view_calls = 0, view_exec = 0;
  size_t others = 0;
  for (const auto& [k, v] : calls) {
    ASSERT_EQ(k.size(), GetParam() >= 14 ? 4u : 3u);
    calls_sum += v;
    // at() throws when the labels are missing, so this also checks that each calls series has its
    // exec_seconds twin.
    exec_sum += exec.at(k);
    if (k[0] == "other") {
      ++others;
      // The remainder spans databases and roles, so those two labels are empty.
      EXPECT_EQ(k[1], "");
      EXPECT_EQ(k[2], "");
      continue;
    }
    auto it = after.find(k);
    ASSERT_NE(it, after.end()) << k[0];
    // Calls are whole numbers and must match exactly; the seconds come from a division and get a
    // small tolerance.
    EXPECT_EQ(v, it->second.first) << k[0];
    EXPECT_NEAR(exec.at(k), it->second.second, 1e-9) << k[0];
  }
  EXPECT_EQ(others, 1u);
  for (const auto& [k, v] : after) {
    view_calls += v.first;
    view_exec += v.second;
  }
  EXPECT_EQ(calls_sum, view_calls);
  // The tolerance is 1e-9 up to a total of one second and grows with it beyond that: 5 seconds
  // allow 5e-9.
  EXPECT_NEAR(exec_sum, view_exec, 1e-9 * std::max(1.0, view_exec));
  // One series is `other`, so size() - 1 is the number of entries sent under their own id.
  EXPECT_LT(calls.size() - 1, after.size()) << "with top 2, something is left for other";
  EXPECT_EQ(Series(sink, "pg_stat_statements_rows_total").size(), calls.size());
}

TEST_P(Statements, TheTopEntriesOfEachMeasureAreChosen) {
  rig::PgCluster& c = StatementsCluster(GetParam());
  Reset(c);
  Workload(c);
  const std::string top = GetParam() >= 14 ? "s.toplevel::text" : "''";
  // The top 2 of each measure above zero, ties to the smaller key, as psql reads them.
  std::string want_sql;
  // UNION drops duplicates, so an id leading by several measures counts once, and six measures of
  // two give at most 12 ids.
  for (const char* m :
       {"total_exec_time", "calls", "rows", "shared_blks_read", "temp_blks_written", "wal_bytes"}) {
    if (!want_sql.empty()) want_sql += " UNION ";
    // The "> 0" keeps a measure that is zero everywhere from naming arbitrary entries. COLLATE "C"
    // compares ties by bytes, whatever the database's locale.
    want_sql += fmt::format(
        "(SELECT s.queryid::text FROM {}.pg_stat_statements s JOIN pg_roles r ON r.oid = "
        "s.userid JOIN pg_database d ON d.oid = s.dbid WHERE r.rolname <> 'vx_monitor' AND s.{} > "
        "0 "
        "ORDER BY s.{} DESC, s.queryid::text COLLATE \"C\", d.datname COLLATE \"C\", r.rolname "
        "COLLATE \"C\", {} COLLATE \"C\" LIMIT 2)",
        kQuoted, m, m, top);
  }
  const auto decl = Area(2);
  auto exp = Exporter(areas_test::Open(Dsn(c)), decl);
  VectorSink sink;
  exp->Collect(sink);
  // Both sides are reduced to sets of ids, as one id may stand in several series that differ by
  // database, role or toplevel.
  std::set<std::string> want;
  for (const auto& r : PsqlRows(c.Psql(want_sql))) want.insert(r[0]);
  std::set<std::string> got;
  for (const auto& [k, v] : Series(sink, kCalls)) {
    if (k[0] != "other") got.insert(k[0]);
  }
  EXPECT_EQ(got, want);
  // The statements made to lead are among them.
  for (const char* marker : {"often", "many FROM generate_series", "spill"}) {
    // The markers are aliases or plain syntax, which survive when constants become $1. "many FROM
    // generate_series" fits the statement returning rows but not the counting one, whose text has
    // "AS many) g".
    const std::string id = c.Psql(std::string("SELECT queryid FROM ") + kQuoted +
                                  ".pg_stat_statements WHERE query LIKE '%" + marker +
                                  "%' ORDER BY calls DESC LIMIT 1");
    EXPECT_EQ(got.count(id), 1u) << marker;
  }
}

TEST_P(Statements, AStatementAtTopLevelAndInsideAFunctionIsTwoSeries) {
  rig::PgCluster& c = StatementsCluster(GetParam());
  Reset(c);
  // PL/pgSQL takes the INTO clause out before the statement is parsed, so the inner query has the
  // same queryid as the plain one run beside it.
  c.Psql(
      "CREATE OR REPLACE FUNCTION inner_count() RETURNS bigint LANGUAGE plpgsql AS $$ DECLARE n "
      "bigint; BEGIN SELECT count(*) INTO n FROM pg_am WHERE amname <> 'nested'; RETURN n; END $$");
  c.Psql("SELECT count(*) FROM pg_am WHERE amname <> 'nested'; SELECT inner_count()", "postgres",
         kWorker);
  // A top of 100 is well above the few entries made after the reset, so neither of the two is
  // folded into `other`.
  const auto decl = Area(100);
  auto exp = Exporter(areas_test::Open(Dsn(c)), decl);
  VectorSink sink;
  exp->Collect(sink);
  // From 14 the id can have a row for each level; DISTINCT folds them, and the newline check below
  // fails if several ids matched.
  const std::string id = c.Psql(std::string("SELECT DISTINCT queryid FROM ") + kQuoted +
                                ".pg_stat_statements WHERE query LIKE "
                                "'SELECT count(*) FROM pg_am WHERE amname <> $1%'");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.find('\n'), std::string::npos) << "one id: " << id;
  std::set<std::string> levels;
  for (const auto& [k, v] : Series(sink, kCalls)) {
    // Below 14 the key ends at the user and has no fourth part, so a fixed word stands for the
    // missing label.
    if (k[0] == id) levels.insert(GetParam() >= 14 ? k.at(3) : "absent");
  }
  if (GetParam() >= 14) {
    EXPECT_EQ(levels, (std::set<std::string>{"true", "false"})) << id;
  } else {
    EXPECT_EQ(levels, (std::set<std::string>{"absent"})) << id;
  }
}

TEST_P(Statements, TextsAreCutWithheldAndReadOnlyWhenAChosenIdLacksOne) {
  rig::PgCluster& c = StatementsCluster(GetParam());
  Reset(c);
  // 20 bytes before the first é: a cut at 21 falls inside it.
  c.Psql("SELECT count(*) AS \"éé\" FROM pg_am; ALTER ROLE vx_trust PASSWORD 'leaked-secret'",
         "postgres", kWorker);
  // The id is looked up now so that each scrape can be checked for the entry's counters even
  // though its text must not appear.
  const std::string altered = c.Psql(std::string("SELECT queryid FROM ") + kQuoted +
                                     ".pg_stat_statements WHERE query ILIKE 'ALTER ROLE%'");
  ASSERT_FALSE(altered.empty());
  StatementLog log(c);
  {  // without texts the text-reading call never runs
    // The function's argument says whether to return texts, so pg_stat_statements(true) in the
    // server log marks a text-reading call.
    const auto off = Area(100, 0);
    auto exp = Exporter(areas_test::Open(Dsn(c)), off);
    VectorSink sink;
    exp->Collect(sink);
    EXPECT_TRUE(sink.Named(kInfo).empty());
    EXPECT_EQ(log.Runs("pg_stat_statements(true)"), 0u);
  }
  // One exporter serves all the steps, because the texts it keeps between scrapes are what the
  // second step depends on.
  const auto decl = Area(100, 21);
  auto exp = Exporter(areas_test::Open(Dsn(c)), decl);
  struct Step {
    const char* name;
    std::string sql;  // run by the workload role first, when set
    size_t reads;     // text-reading calls the scrape makes
  };
  // The order matters: the first step fills the kept texts, the second finds them complete, the
  // third adds one id that has none.
  const Step steps[] = {
      {"first scrape: every chosen id lacks a text", "", 1},
      {"nothing new: the kept texts do", "", 0},
      {"a new id joins", "SELECT 'joined' AS newcomer", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.sql.empty()) c.Psql(step.sql, "postgres", kWorker);
    // The log keeps growing, so each step counts the difference from here.
    const size_t ran = log.Runs("pg_stat_statements(true)");
    VectorSink sink;
    exp->Collect(sink);
    EXPECT_EQ(log.Runs("pg_stat_statements(true)") - ran, step.reads);
    bool cut_seen = false;
    for (const expo::Sample* s : sink.Named(kInfo)) {
      const std::string& text = s->label_values.back();
      EXPECT_LE(text.size(), 21u);
      EXPECT_TRUE(gotext::ValidUtf8(text)) << text;
      EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
      EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
      // These are the 20 bytes before the é: a cut at 21 would keep half of the character, so it
      // must fall back by one. The second step finds the text without a read, from those kept.
      cut_seen = cut_seen || text == "SELECT count(*) AS \"";
    }
    EXPECT_TRUE(cut_seen);
    bool altered_sent = false;
    for (const auto& [k, v] : Series(sink, kCalls)) altered_sent = altered_sent || k[0] == altered;
    EXPECT_TRUE(altered_sent) << "the entry is sent, its text is not";
  }
}

TEST_P(Statements, AResultYoungerThanMinIntervalIsSentAgainWithoutReading) {
  rig::PgCluster& c = StatementsCluster(GetParam());
  Reset(c);
  Workload(c);
  areas::StatementsOptions opts;
  opts.enabled = true;
  // An hour puts the second scrape well inside the interval, however slow the machine.
  opts.min_interval = std::chrono::hours(1);
  const std::unique_ptr<const areas::Declared> decl = areas::DeclareStatements(opts);
  auto exp = Exporter(areas_test::Open(Dsn(c)), decl);
  StatementLog log(c);
  VectorSink first, second;
  exp->Collect(first);
  // Adds an entry between the scrapes, so a second reading of the view would show up as different
  // series.
  c.Psql("SELECT 2 AS after_first", "postgres", kWorker);
  exp->Collect(second);
  EXPECT_EQ(log.Runs("pg_stat_statements(false)"), 1u);
  EXPECT_FALSE(Series(first, kCalls).empty());
  EXPECT_EQ(Series(first, kCalls), Series(second, kCalls));
}

INSTANTIATE_TEST_SUITE_P(Majors, Statements, testing::ValuesIn(rig::Majors()),
                         collector_test::MajorName);

// Where the extension cannot be read: no samples of the area, its health 0 and one line over two
// scrapes.
TEST(StatementsAbsent, NothingIsSentHealthIsZeroAndOneLineIsLogged) {
  rig::PgCluster& c = StatementsCluster(15);
  struct Case {
    const char* name;
    const char* db;
    const char* line;
  } cases[] = {
      {"not created in the database", "nostmts", "the extension is not created in this database"},
      {"its schema not ours to use", "noright", "permission denied for schema hidden"},
  };
  // In both cases the login works and the failure comes from reading the extension, so the rest of
  // the page must still be served.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto decl = Area(100, 100);
    auto exp = Exporter(areas_test::Open(Dsn(c, k.db)), decl);
    // Taken before the two scrapes and outside their loop, so that a message repeated by the
    // second scrape would be counted.
    const size_t mark = LogCapture::Get().Mark();
    for (int i = 0; i < 2; ++i) {
      VectorSink sink;
      exp->Collect(sink);
      for (const auto& s : sink.samples) {
        // rfind from position 0 returns 0 exactly when the name starts with the prefix.
        EXPECT_NE(s.desc->name.rfind("pg_stat_statements_", 0), 0u) << s.desc->name;
      }
      const auto* health = sink.Find("velmora_exporter_collector_success", {"statements"});
      ASSERT_NE(health, nullptr);
      EXPECT_EQ(health->value, 0);
      EXPECT_NE(sink.Find("pg_up", {}), nullptr) << "the rest of the page is there";
    }
    const auto lines = LogCapture::Get().Lines(mark, "pg_stat_statements is not available");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INFO]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(k.line), std::string::npos) << lines[0];
  }
}

}  // namespace
