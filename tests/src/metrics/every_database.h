// What the tests of reading every database of an instance share: clusters whose databases are
// copies of one prepared template, an exporter that reads the databases chosen, its scrapes
// gathered as the service gathers them, and what psql and the server's log say meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "areas1_workload.h"
#include "expo/registry.h"
#include "gotext/quote.h"
#include "metrics/velmora_exporter.h"

namespace every_database_test {

using areas1_test::LogCapture;
using areas1_test::VectorSink;
using Labels = std::map<std::string, std::string>;

// The template every test database is a copy of (marked as one), and the role the exporter
// logs in as, trusted over TCP: a monitoring role, no superuser, so that a revoked CONNECT holds
// for it.
inline constexpr const char* kTemplate = "vx_tpl";
inline constexpr const char* kRole = "vx_reader";
// The database the exporter connects to.
inline constexpr const char* kConnected = "postgres";

// The three areas read in each database, in their order.
inline const std::vector<std::string> kEachDatabaseAreas = {"user_tables", "user_indexes", "sizes"};

// A quoted identifier for SQL.
inline std::string Ident(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

// psql's -d for any database name, one with '=' or quotes too.
inline std::string DbArg(const std::string& name) {
  return "dbname=" + gotext::QuoteConnValue(name);
}

// A cluster of `major` whose table statistics hold still, with a template database of three
// tables (two schemas, a name that needs quoting, indexes, a table without one) and a table with
// an index in the connected database.
inline std::unique_ptr<rig::PgCluster> StartCluster(int major, std::vector<std::string> conf = {},
                                                    std::vector<std::string> hba_first = {}) {
  rig::PgOptions o;
  o.major = major;
  o.conf = {"autovacuum = off"};
  o.conf.insert(o.conf.end(), conf.begin(), conf.end());
  o.hba_first = std::move(hba_first);
  auto c = rig::PgCluster::Start(o);
  if (!c) return nullptr;
  c->Psql(std::string("CREATE ROLE ") + kRole + " LOGIN IN ROLE pg_monitor");
  c->Psql(std::string("CREATE DATABASE ") + kTemplate);
  c->Psql(
      "CREATE TABLE public.accounts(id int PRIMARY KEY, v text);"
      "CREATE SCHEMA app; CREATE TABLE app.\"Orders\"(id int PRIMARY KEY, n int);"
      "CREATE INDEX orders_n ON app.\"Orders\"(n);"
      "CREATE TABLE public.events(id bigserial, payload text)",
      kTemplate);
  // The connected database has a table of its own, read by the areas that read it anyway.
  c->Psql("CREATE TABLE public.home(id int PRIMARY KEY)");
  // A template is never read.
  c->Psql(std::string("ALTER DATABASE ") + kTemplate + " WITH IS_TEMPLATE true");
  return c;
}

// Makes each database as a copy of the template, one statement each.
inline void MakeDatabases(rig::PgCluster& c, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    c.Psql("CREATE DATABASE " + Ident(name) + " TEMPLATE " + kTemplate);
  }
}

// How a cluster that a suite's tests share is made: StartCluster's settings, the template's
// copies, and statements run once they are there.
struct Makeup {
  int major = 15;
  std::vector<std::string> databases;
  std::vector<std::string> conf = {};
  std::vector<std::string> hba_first = {};
  std::vector<std::string> setup = {};
  auto operator<=>(const Makeup&) const = default;
};

// The cluster of `m`, made at its first use and kept for the test program; one that cannot be
// made ends the program, its failure told.
inline rig::PgCluster& SharedCluster(const Makeup& m) {
  static std::mutex mu;
  static std::map<Makeup, std::unique_ptr<rig::PgCluster>> made;
  std::lock_guard lock(mu);
  auto& c = made[m];
  if (!c) {
    c = StartCluster(m.major, m.conf, m.hba_first);
    if (!c) std::abort();
    MakeDatabases(*c, m.databases);
    for (const std::string& sql : m.setup) c->Psql(sql);
  }
  return *c;
}

inline metrics::DatabaseChoice All(size_t limit = 100) {
  metrics::DatabaseChoice d;
  d.limit = limit;
  return d;
}
inline metrics::DatabaseChoice Listed(std::vector<std::string> names) {
  metrics::DatabaseChoice d;
  d.mode = metrics::DatabaseChoice::Mode::kList;
  d.names = std::move(names);
  return d;
}

// An exporter with its health families, logging in to `kConnected` as `role` with at most
// `max_conns` connections at once (0: no cap), reading the databases `choice` picks.
inline std::shared_ptr<metrics::VelmoraExporter> NewExporter(
    const rig::PgCluster& c, std::optional<metrics::DatabaseChoice> choice,
    const std::string& role = kRole, int max_conns = 0) {
  auto db = areas1_test::OpenExporterDB(c, role);
  if (!db) return nullptr;
  if (max_conns > 0) db->SetMaxOpenConns(max_conns);
  return std::make_shared<metrics::VelmoraExporter>(
      areas::AreaContext{db, areas1_test::kInstance, areas1_test::kUri},
      metrics::VelmoraExporter::Clock(), metrics::SelfMetrics{true, "9.9.9", "abc123"}, false,
      std::vector<const areas::Declared*>{}, std::move(choice));
}

// One scrape as the service gathers it, with the gathering's checks (duplicates, label values):
// each family's samples by their labels (instance and uri left out).
class Gathered {
 public:
  Gathered(const std::shared_ptr<metrics::VelmoraExporter>& exp, base::Deadline deadline) {
    expo::Registry registry;
    EXPECT_TRUE(registry.Register(exp).ok());
    expo::GatherErrors errors;
    auto families = registry.Gather(deadline, &errors);
    ok = families.ok();
    EXPECT_TRUE(ok) << expo::JoinErrors(errors.errors);
    if (!ok) return;
    for (const auto& f : *families) {
      auto& samples = families_[f.name];
      for (const auto& s : f.samples) {
        Labels labels;
        for (size_t i = 0; i < f.label_names.size(); ++i) {
          if (f.label_names[i] != "instance" && f.label_names[i] != "uri") {
            labels[f.label_names[i]] = std::string(f.Label(s, i));
          }
        }
        samples[std::move(labels)] = s.value;
      }
    }
  }
  explicit Gathered(const std::shared_ptr<metrics::VelmoraExporter>& exp,
                    std::chrono::seconds deadline = std::chrono::seconds(60))
      : Gathered(exp, base::Deadline::After(deadline)) {}

  // The sample of `family` with exactly these labels; none when there is no such sample.
  std::optional<double> Value(const std::string& family, const Labels& labels) const {
    auto f = families_.find(family);
    if (f == families_.end()) return std::nullopt;
    auto s = f->second.find(labels);
    if (s == f->second.end()) return std::nullopt;
    return s->second;
  }
  // The health of `area` in `database` ("" for the instance-wide ones); -1 when not sent.
  double Success(const std::string& area, const std::string& database) const {
    return Value("velmora_exporter_collector_success", {{"area", area}, {"database", database}})
        .value_or(-1);
  }
  double Duration(const std::string& area, const std::string& database) const {
    return Value("velmora_exporter_collector_duration_seconds",
                 {{"area", area}, {"database", database}})
        .value_or(-1);
  }
  const std::map<Labels, double>& Family(const std::string& name) const {
    static const std::map<Labels, double> kNone;
    auto f = families_.find(name);
    return f == families_.end() ? kNone : f->second;
  }
  // The values of label `label` among the samples of `family`.
  std::set<std::string> LabelValues(const std::string& family,
                                    const std::string& label = "database") const {
    std::set<std::string> out;
    for (const auto& [labels, v] : Family(family)) {
      auto it = labels.find(label);
      if (it != labels.end()) out.insert(it->second);
    }
    return out;
  }

  bool ok = false;

 private:
  std::map<std::string, std::map<Labels, double>> families_;
};

// Whether every area of `database` delivered, each told apart in the failure.
inline void ExpectDatabaseRead(const Gathered& g, const std::string& database) {
  for (const std::string& area : kEachDatabaseAreas) {
    EXPECT_EQ(g.Success(area, database), 1) << area << " of " << database;
  }
  EXPECT_TRUE(g.Value("pg_stat_user_tables_seq_scan_total",
                      {{"database", database}, {"schema", "public"}, {"table", "accounts"}}))
      << database;
  EXPECT_TRUE(g.Value("pg_table_size_bytes",
                      {{"database", database}, {"schema", "public"}, {"table", "accounts"}}))
      << database;
}

// Whether `database` was not read: its areas' health is there at 0 and none of its tables is.
inline void ExpectDatabaseUnread(const Gathered& g, const std::string& database) {
  for (const std::string& area : kEachDatabaseAreas) {
    EXPECT_EQ(g.Success(area, database), 0) << area << " of " << database;
    EXPECT_EQ(g.Duration(area, database), 0) << area << " of " << database;
  }
  EXPECT_EQ(g.LabelValues("pg_stat_user_tables_seq_scan_total").count(database), 0u) << database;
  EXPECT_EQ(g.LabelValues("pg_table_size_bytes").count(database), 0u) << database;
}

// The databases whose per-table metrics the exporter says it collects, in the order it does.
inline std::vector<std::string> CollectedInOrder(size_t mark) {
  const std::string prefix = "Collecting the per-table metrics of database ";
  std::vector<std::string> out;
  for (const std::string& m : areas1_test::Messages(mark)) {
    if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size()));
  }
  return out;
}

// The exporter's sessions that are logged in to a database other than the connected one.
inline std::string OtherDatabaseSessions(rig::PgCluster& c) {
  return c.Psql(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = '") +
                areas1_test::kExporterApp + "' AND datname <> '" + kConnected + "'");
}

// The server's log since `mark` (a length of it taken before).
inline std::string LogSince(const rig::PgCluster& c, size_t mark) {
  const std::string log = c.ServerLog();
  return mark <= log.size() ? log.substr(mark) : std::string();
}

// The lines of `log` that contain `needle`.
inline std::vector<std::string> LinesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace every_database_test
