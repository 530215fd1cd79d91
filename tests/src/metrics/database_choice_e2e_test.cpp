// Which databases a scrape reads besides the connected one: those the role may not connect to,
// names listed that do not exist and those excluded are skipped, each with its debug line, one
// that refuses the log-in is skipped after trying it, and the rest are read whole; a name that
// looks like connection settings is only ever a name. The connected database's connection goes
// back to the pool without the lock timeout it was given. Without a choice the families keep
// their labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "areas/declaration.h"
#include "every_database.h"
#include "rig/table_lock.h"

namespace {

using namespace every_database_test;

constexpr const char* kHostile = "x' host=127.0.0.2";

// vx_closed: the role may not connect; vx_full: the server refuses every log-in of a role that
// is no superuser.
rig::PgCluster& Cluster() {
  return SharedCluster({.databases = {"vx_open", "vx_closed", "vx_full"},
                        .setup = {"REVOKE CONNECT ON DATABASE vx_closed FROM PUBLIC",
                                  "ALTER DATABASE vx_full CONNECTION LIMIT 0"}});
}

// An area of the test's own, run after the nine on the exporter's pool: the lock timeout of the
// connection it is given, in milliseconds.
struct Setting {
  int64_t ms = -1;
};
constexpr std::string_view kLockTimeoutSql =
    "SELECT (EXTRACT(epoch FROM current_setting('lock_timeout')::interval) * 1000)::bigint";
areas::Outcome readLockTimeout(velmora::DB& db, Setting& s, const areas::None&) {
  if (!db.QueryRow(kLockTimeoutSql, {}, &s.ms).ok()) return {false, areas::Outcome::Send::kNothing};
  return {};
}
constexpr areas::Row<Setting> kSettingFamilies[] = {
    {.value = areas::Value<&Setting::ms>,
     .family = "made_up_lock_timeout_ms",
     .help = "The lock timeout of the pool's connection."},
};
const areas::Declaration<Setting> kLockTimeoutArea{
    .area = {"made_up_lock_timeout", "Collecting the made-up lock timeout",
             "Made-up lock timeout collection completed in {}"},
    .read = readLockTimeout,
    .families = kSettingFamilies,
};

metrics::DatabaseChoice Excluding(const std::string& prefix) {
  metrics::DatabaseChoice d = All();
  d.excluded = [prefix](std::string_view name) { return name.rfind(prefix, 0) == 0; };
  return d;
}

TEST(DatabaseChoiceE2E, SkippedDatabasesAreToldAtDebugAndTheRestAreReadWhole) {
  rig::PgCluster& c = Cluster();
  const std::string hostile_missing =
      std::string("Skipping database ") + kHostile + ": it does not exist";
  const std::string closed = "Skipping database vx_closed: the role may not connect to it";
  const std::string full = "Skipping database vx_full: ";
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run before the scrape
    metrics::DatabaseChoice choice;
    std::set<std::string> read;       // besides the connected one
    std::set<std::string> unread;     // chosen, tried and refused: health at 0
    std::vector<std::string> lines;   // debug lines, whole, or a prefix when ending in ": "
    std::vector<std::string> absent;  // no debug line starts so
  };
  const Case cases[] = {
      {"every database",
       {"DROP DATABASE IF EXISTS " + Ident(kHostile)},
       All(),
       {"vx_open"},
       {"vx_full"},
       {closed, "Skipping database template0: the role may not connect to it",
        std::string("Skipping database ") + kTemplate + ": the role may not connect to it", full},
       {"Skipping database postgres", "Skipping database vx_open"}},
      {"listed, some missing, one twice, the connected one too",
       {},
       Listed({kHostile, "vx_missing", "vx_closed", "vx_open", kConnected, "vx_open"}),
       {"vx_open"},
       {},
       {hostile_missing, "Skipping database vx_missing: it does not exist", closed},
       {"Skipping database postgres", "Skipping database vx_full", "Skipping database template"}},
      {"excluded",
       {},
       Excluding("vx_o"),
       {},
       {"vx_full"},
       {"Skipping database vx_open: excluded by per_database_exclude", closed, full},
       {"Skipping database postgres"}},
      // Read at all only if the name reached this server whole, not as settings that send the
      // log-in elsewhere.
      {"a name that looks like settings, made",
       {std::string("CREATE DATABASE ") + Ident(kHostile) + " TEMPLATE " + kTemplate},
       Listed({kHostile, "vx_open"}),
       {kHostile, "vx_open"},
       {},
       {std::string("Collecting the per-table metrics of database ") + kHostile},
       {std::string("Skipping database ") + kHostile}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const std::string& sql : tc.before) c.Psql(sql);
    auto exp = NewExporter(c, tc.choice);
    ASSERT_TRUE(exp);
    const size_t mark = LogCapture::Get().Mark();
    const Gathered g(exp);
    ASSERT_TRUE(g.ok);
    const auto msgs = areas1_test::Messages(mark);
    for (const std::string& line : tc.lines) {
      const bool prefix = line.size() > 2 && line.compare(line.size() - 2, 2, ": ") == 0;
      const size_t n = prefix ? areas1_test::CountPrefix(msgs, line)
                              : static_cast<size_t>(std::count(msgs.begin(), msgs.end(), line));
      EXPECT_EQ(n, 1u) << line;
    }
    for (const std::string& line : tc.absent) {
      EXPECT_EQ(areas1_test::CountPrefix(msgs, line), 0u) << line;
    }
    // Those tried, in byte order whatever the order listed.
    std::set<std::string> chosen = tc.read;
    chosen.insert(tc.unread.begin(), tc.unread.end());
    EXPECT_EQ(CollectedInOrder(mark), std::vector<std::string>(chosen.begin(), chosen.end()));
    chosen.insert({kConnected, ""});
    EXPECT_EQ(g.LabelValues("velmora_exporter_collector_success"), chosen);
    std::set<std::string> with_tables = tc.read;
    with_tables.insert(kConnected);
    EXPECT_EQ(g.LabelValues("pg_stat_user_tables_seq_scan_total"), with_tables);
    EXPECT_EQ(g.LabelValues("pg_table_size_total_bytes"), with_tables);
    for (const std::string& db : tc.read) ExpectDatabaseRead(g, db);
    for (const std::string& db : tc.unread) ExpectDatabaseUnread(g, db);
  }
}

TEST(DatabaseChoiceE2E, ALoginRefusedIsToldWithTheServersReason) {
  auto exp = NewExporter(Cluster(), Listed({"vx_full", "vx_open"}));
  ASSERT_TRUE(exp);
  const size_t mark = LogCapture::Get().Mark();
  const Gathered g(exp);
  ASSERT_TRUE(g.ok);
  auto lines = LogCapture::Get().Lines(mark, "Skipping database vx_full: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("too many connections for database \"vx_full\""), std::string::npos)
      << lines[0];
  ExpectDatabaseUnread(g, "vx_full");
  ExpectDatabaseRead(g, "vx_open");
}

// The connected database's per-table areas set a lock timeout on a connection of the pool; it
// goes back to the pool without it, whether their statements ended well or by that timeout.
TEST(DatabaseChoiceE2E, TheConnectedDatabasesConnectionGoesBackWithoutItsLockTimeout) {
  rig::PgCluster& c = Cluster();
  struct Case {
    const char* name;
    bool locked;  // a table of the connected database is held
  };
  const Case cases[] = {{"nothing locked", false}, {"a table locked", true}};
  const areas::DeclaredArea added(kLockTimeoutArea);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<rig::TableLock> lock;
    if (tc.locked) {
      lock = std::make_unique<rig::TableLock>(c, "public.home");
      ASSERT_TRUE(lock->held());
    }
    // One connection, so that the area after them is given the same one.
    auto db = areas1_test::OpenExporterDB(c, kRole);
    ASSERT_TRUE(db);
    db->SetMaxOpenConns(1);
    auto exp = std::make_shared<metrics::VelmoraExporter>(
        areas::AreaContext{db, areas1_test::kInstance, areas1_test::kUri},
        metrics::VelmoraExporter::Clock(), metrics::SelfMetrics{true, "9.9.9", "abc123"}, false,
        std::vector<const areas::Declared*>{&added}, Listed({"vx_open"}));
    for (int scrape = 0; scrape < 2; ++scrape) {
      SCOPED_TRACE("scrape " + std::to_string(scrape));
      const Gathered g(exp, std::chrono::seconds(4));
      ASSERT_TRUE(g.ok);
      EXPECT_EQ(g.Success("sizes", ""), tc.locked ? 0 : 1);
      EXPECT_EQ(g.Success("made_up_lock_timeout", ""), 1);
      EXPECT_EQ(g.Value("made_up_lock_timeout_ms", {}), 0);
      ExpectDatabaseRead(g, "vx_open");
    }
  }
}

// The label names of the families that carry the database when every database is read, with
// and without a choice (an empty list: the connected database alone, as without one).
TEST(DatabaseChoiceE2E, WithoutAChoiceNoFamilyGainsTheDatabaseLabel) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* family;
    Names plain;
    Names chosen;
  };
  const Case cases[] = {
      {"pg_stat_user_tables_seq_scan_total",
       {"instance", "uri", "schema", "table"},
       {"instance", "uri", "database", "schema", "table"}},
      {"pg_stat_user_tables_n_live_tup",
       {"instance", "uri", "schema", "table"},
       {"instance", "uri", "database", "schema", "table"}},
      {"pg_stat_user_indexes_idx_scan_total",
       {"instance", "uri", "schema", "table", "index"},
       {"instance", "uri", "database", "schema", "table", "index"}},
      {"pg_table_size_bytes",
       {"instance", "uri", "schema", "table"},
       {"instance", "uri", "database", "schema", "table"}},
      {"pg_table_total_size_bytes",
       {"instance", "uri", "schema", "table"},
       {"instance", "uri", "database", "schema", "table"}},
      {"pg_table_size_total_bytes", {"instance", "uri"}, {"instance", "uri", "database"}},
      {"velmora_exporter_collector_success",
       {"instance", "uri", "area"},
       {"instance", "uri", "area", "database"}},
      {"velmora_exporter_collector_duration_seconds",
       {"instance", "uri", "area"},
       {"instance", "uri", "area", "database"}},
      {"pg_database_size_bytes", {"instance", "uri", "database"}, {"instance", "uri", "database"}},
      {"pg_database_size_total_bytes", {"instance", "uri"}, {"instance", "uri"}},
      {"pg_tablespace_size_bytes",
       {"instance", "uri", "tablespace"},
       {"instance", "uri", "tablespace"}},
  };
  rig::PgCluster& c = Cluster();
  // Each family's label names, as the sink is given them.
  auto scrape = [&](std::optional<metrics::DatabaseChoice> choice) {
    std::map<std::string, Names> out;
    auto exp = NewExporter(c, std::move(choice));
    if (!exp) return out;
    areas1_test::VectorSink sink;
    exp->Collect(sink);
    for (const auto& s : sink.samples) {
      auto [it, made] = out.emplace(s.desc->name, s.desc->label_names);
      EXPECT_EQ(it->second, s.desc->label_names) << "two descriptors of " << s.desc->name;
      EXPECT_EQ(s.label_values.size(), s.desc->label_names.size()) << s.desc->name;
    }
    return out;
  };
  const auto plain = scrape(std::nullopt);
  const auto chosen = scrape(Listed({}));
  ASSERT_FALSE(plain.empty());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.family);
    ASSERT_EQ(plain.count(tc.family), 1u);
    ASSERT_EQ(chosen.count(tc.family), 1u);
    EXPECT_EQ(plain.at(tc.family), tc.plain);
    EXPECT_EQ(chosen.at(tc.family), tc.chosen);
  }
  // The same families either way, and beyond those above the same labels.
  std::set<std::string> plain_names, chosen_names;
  for (const auto& [name, labels] : plain) plain_names.insert(name);
  for (const auto& [name, labels] : chosen) chosen_names.insert(name);
  EXPECT_EQ(plain_names, chosen_names);
  // Every family of the two per-table views gains `database` after the uri.
  auto per_table = [](const std::string& name) {
    return name.rfind("pg_stat_user_tables_", 0) == 0 ||
           name.rfind("pg_stat_user_indexes_", 0) == 0;
  };
  for (const auto& [name, labels] : plain) {
    if (!chosen.count(name)) continue;
    const bool gains = std::any_of(std::begin(cases), std::end(cases), [&](const Case& tc) {
      return name == tc.family && tc.plain != tc.chosen;
    });
    Names want = labels;
    if (per_table(name)) {
      want.insert(want.begin() + 2, "database");
    } else if (gains) {
      continue;
    }
    EXPECT_EQ(chosen.at(name), want) << name;
  }
}

}  // namespace
