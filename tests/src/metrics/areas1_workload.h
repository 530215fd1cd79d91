// A cluster with a known workload for the info, activity, locks and sizes tests: several schemas,
// a table that needs quoting, an idle-in-transaction session holding a lock, a session waiting
// for it and two active queries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "expo/metric.h"
#include "rig/pg_cluster.h"
#include "rig/process.h"
#include "src/areas/pg_stat_test_support.h"
#include "velmora/db.h"

namespace areas1_test {

using areas_test::LogCapture;
using areas_test::VectorSink;

// application_name of the exporter's own connections, so psql can leave them out.
inline constexpr const char* kExporterApp = "vx_under_test";
inline constexpr const char* kInstance = "test-instance";
inline constexpr const char* kUri = "postgres:******//127.0.0.1:5432/postgres";

// psql's rows as a map: the last field is the value, the ones before it, joined by '|', the key.
inline std::map<std::string, double> CountsByKey(const std::string& out) {
  std::map<std::string, double> m;
  for (const auto& row : areas_test::PsqlRows(out)) {
    if (row.size() < 2) continue;
    std::string key = row[0];
    for (size_t i = 1; i + 1 < row.size(); ++i) key += "|" + row[i];
    m[key] = std::stod(row.back());
  }
  return m;
}

// The samples of `name` as label value (after instance and uri, joined by '|') -> value.
inline std::map<std::string, double> SampleMap(const VectorSink& sink, const std::string& name) {
  std::map<std::string, double> m;
  for (const auto* s : sink.Named(name)) {
    std::string key;
    for (size_t i = 2; i < s->label_values.size(); ++i) {
      if (i > 2) key += '|';
      key += s->label_values[i];
    }
    EXPECT_EQ(m.count(key), 0u) << "two samples of " << name << " with labels " << key;
    m[key] = s->value;
  }
  return m;
}

// The value of the one label-less sample of `name`; fails the test when there is not exactly one.
inline double Single(const VectorSink& sink, const std::string& name) {
  auto v = sink.Named(name);
  EXPECT_EQ(v.size(), 1u) << name;
  return v.empty() ? -1 : v[0]->value;
}

// Messages of the debug lines logged since `mark`, in order ("]:  " ends the line prefix).
inline std::vector<std::string> Messages(size_t mark) {
  std::vector<std::string> out;
  for (const auto& line : LogCapture::Get().Lines(mark, "")) {
    size_t p = line.find("]:  ");
    if (p != std::string::npos) out.push_back(line.substr(p + 4));
  }
  return out;
}

inline bool Contains(const std::vector<std::string>& msgs, const std::string& text) {
  for (const auto& m : msgs) {
    if (m == text) return true;
  }
  return false;
}

inline size_t CountPrefix(const std::vector<std::string>& msgs, const std::string& prefix) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.rfind(prefix, 0) == 0;
  return n;
}

inline std::shared_ptr<velmora::DB> OpenExporterDB(const rig::PgCluster& c,
                                                   const std::string& user = "postgres",
                                                   const std::string& extra = "") {
  return areas_test::Open(c.Dsn(user) + " application_name=" + kExporterApp + extra);
}

// psql as a background session, stopped by PID when the owner goes.
inline std::unique_ptr<rig::Process> Session(const rig::PgCluster& c, const std::string& sql,
                                             const std::string& app,
                                             const std::string& user = "postgres",
                                             const std::string& db = "postgres") {
  rig::Process::Options o;
  o.argv = {"psql", "-X", "-q", "-h", c.socket_dir(), "-p", std::to_string(c.port()),
            "-U",   user, "-d", db,   "-c",           sql};
  o.env = {{"PGAPPNAME", app}};
  return std::make_unique<rig::Process>(o);
}

// A second cluster for tests that change what an ordinary role may see; kept for the program.
inline rig::PgCluster& Spare() {
  static std::unique_ptr<rig::PgCluster> c = rig::PgCluster::Start();
  if (!c) std::abort();
  return *c;
}

// The server values are read from: stock PostgreSQL of a major, whose counts of connections count
// client sessions only, or one that views of the test's own make look like Velmora (its version()
// in schema `kVelmoraSchema`, first in the exporter's search path), whose counts count every row.
struct Server {
  int major;
  bool velmora_like;
};

inline std::string ServerName(const testing::TestParamInfo<Server>& p) {
  return (p.param.velmora_like ? "VelmoraLike" : "PostgreSQL") + std::to_string(p.param.major);
}

inline std::vector<Server> StockServers() {
  std::vector<Server> out;
  for (int m : rig::Majors()) out.push_back({m, false});
  return out;
}

inline constexpr const char* kVelmoraSchema = "vx_velmora_like";

// Makes the schema for a Velmora-like server when `s` is one; the exporter's connection string's
// tail for it.
inline std::string ServerDsnExtra(rig::PgCluster& c, const Server& s) {
  if (!s.velmora_like) return "";
  areas_test::MakeSchema(c, kVelmoraSchema, areas_test::VelmoraVersionDdl(kVelmoraSchema));
  return std::string(" search_path=") + kVelmoraSchema + ",pg_catalog";
}

// psql's condition for the rows the counts count.
inline std::string CountedRows(const Server& s) {
  return s.velmora_like ? "true" : "backend_type = 'client backend'";
}

// The workload on a cluster of `major` (one of rig::Majors()), kept for the whole test program.
class Workload {
 public:
  static Workload& Get(int major = 15) {
    static std::mutex mu;
    static std::map<int, std::unique_ptr<Workload>> made;
    std::lock_guard lock(mu);
    auto& w = made[major];
    if (!w) w.reset(new Workload(major));
    return *w;
  }
  rig::PgCluster& cluster() { return *cluster_; }

 private:
  explicit Workload(int major) {
    rig::PgOptions o;
    o.major = major;
    o.conf = {"autovacuum = off"};
    cluster_ = rig::PgCluster::Start(o);
    if (!cluster_) std::abort();
    auto& c = *cluster_;
    c.Psql("CREATE DATABASE shop");
    c.Psql("CREATE DATABASE unknown");
    c.Psql(
        "CREATE SCHEMA \"Sales\"; CREATE SCHEMA inventory; CREATE SCHEMA \"pgxtempx1\";"
        "CREATE TABLE \"Sales\".\"Orders\"(id int PRIMARY KEY, note text);"
        "INSERT INTO \"Sales\".\"Orders\" SELECT g, repeat('x', 200) FROM generate_series(1, "
        "2000) g;"
        "CREATE TABLE public.plain(id int);"
        "CREATE TABLE \"pgxtempx1\".hidden(id int);");
    std::string items;
    for (int i = 0; i < 12; ++i) {
      items += "CREATE TABLE inventory.items_" + std::to_string(i) +
               "(id int PRIMARY KEY, v text);"
               "INSERT INTO inventory.items_" +
               std::to_string(i) + " SELECT g, 'v' FROM generate_series(1, " +
               std::to_string(10 * (i + 1)) + ") g;";
    }
    c.Psql(items);
    c.Psql("CREATE VIEW public.not_a_table AS SELECT 1 AS one");

    // Idle in transaction, holding a lock that another session waits for. An advisory lock, not
    // a table lock: sizing a table someone holds exclusively waits for that lock.
    holder_ = areas_test::Open(c.Dsn("vx_trust"));
    c.Psql(
        "GRANT ALL ON SCHEMA \"Sales\" TO PUBLIC; GRANT ALL ON ALL TABLES IN SCHEMA \"Sales\" "
        "TO PUBLIC");
    auto rows = holder_->Query("BEGIN; SELECT pg_advisory_xact_lock(4242)");
    if (!rows.ok()) {
      ADD_FAILURE() << rows.error().message;
      std::abort();
    }
    while (rows->Next()) {
    }
    rows->Close();
    waiter_ = Session(c, "SELECT pg_advisory_xact_lock(4242)", "vx_waiter", "vx_md5");
    sleeper_ = Session(c, "SELECT pg_sleep(3600)", "vx_sleeper", "postgres", "shop");
    edge_ = Session(c, "SELECT pg_sleep(3600)", "vx_edge", "postgres", "shop");
    unknown_ = Session(c, "SELECT pg_sleep(3600)", "vx_unknown_db", "postgres", "unknown");
    bool ready = rig::Process::WaitFor(
        [&] {
          return c.Psql(
                     "SELECT count(*) FROM pg_stat_activity WHERE (application_name = "
                     "'vx_waiter' AND wait_event_type = 'Lock') OR (application_name IN "
                     "('vx_sleeper', 'vx_edge', 'vx_unknown_db') AND state = 'active')") == "4";
        },
        std::chrono::seconds(30));
    if (!ready) {
      ADD_FAILURE() << "workload sessions did not settle:\n"
                    << c.Psql(
                           "SELECT application_name, usename, datname, state, wait_event_type "
                           "FROM pg_stat_activity")
                    << "\n"
                    << waiter_->Stderr() << sleeper_->Stderr();
      std::abort();
    }
  }

  std::unique_ptr<rig::PgCluster> cluster_;
  std::shared_ptr<velmora::DB> holder_;
  std::unique_ptr<rig::Process> waiter_, sleeper_, edge_, unknown_;
};

}  // namespace areas1_test
