// Helpers shared by the tests of the background writer, database, user tables, user indexes and
// replication areas: a debug log captured in a file, a vector sample sink, a throwaway cluster.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "areas/pg_stat_bgwriter.h"
#include "expo/metric.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "rig/pg_cluster.h"
#include "rig/pg_standby.h"
#include "rig/process.h"
#include "velmora/db.h"

namespace areas_test {

// Switches the process-wide logger to debug level into a file of its own, once per process;
// a test takes a mark before the action and reads what was logged after it.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  size_t Mark() const { return rig::ReadFile(path_).size(); }
  std::string Since(size_t mark) const {
    std::string all = rig::ReadFile(path_);
    return mark <= all.size() ? all.substr(mark) : std::string();
  }
  // Lines logged since `mark` that contain `needle`.
  std::vector<std::string> Lines(size_t mark, const std::string& needle) const {
    std::vector<std::string> out;
    std::string text = Since(mark);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }

 private:
  LogCapture() : path_(dir_.File("areas.log")) {
    logger::Init(std::make_unique<logger::FileRotator>(path_, int64_t{1} << 40,
                                                       std::chrono::hours(24 * 365)),
                 "debug");
  }
  rig::TempDir dir_;
  std::string path_;
};

class VectorSink : public expo::SampleSink {
 public:
  void Send(expo::Sample s) override { samples.push_back(std::move(s)); }
  std::vector<expo::Sample> samples;

  std::vector<const expo::Sample*> Named(const std::string& name) const {
    std::vector<const expo::Sample*> out;
    for (const auto& s : samples) {
      if (s.desc->name == name) out.push_back(&s);
    }
    return out;
  }
  // The one sample of `name` whose label values end with `tail` (after instance and uri).
  const expo::Sample* Find(const std::string& name, const std::vector<std::string>& tail) const {
    const expo::Sample* found = nullptr;
    for (const auto* s : Named(name)) {
      if (s->label_values.size() != tail.size() + 2) continue;
      if (!std::equal(tail.begin(), tail.end(), s->label_values.begin() + 2)) continue;
      EXPECT_EQ(found, nullptr) << "two samples of " << name;
      found = s;
    }
    return found;
  }
};

// One cluster per test program for each major (one of rig::Majors()) and each `kind` of
// configuration, started with `o` (its major set to `major`) when first asked for.
inline rig::PgCluster& KeptCluster(const std::string& kind, int major, rig::PgOptions o) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, std::unique_ptr<rig::PgCluster>> clusters;
  std::lock_guard lock(mu);
  auto& cluster = clusters[{kind, major}];
  if (!cluster) {
    o.major = major;
    cluster = rig::PgCluster::Start(o);
  }
  if (!cluster) {
    ADD_FAILURE() << "no cluster of PostgreSQL " << major;
    std::abort();
  }
  return *cluster;
}

// One cluster per test program, without autovacuum so that table statistics hold still.
// One per major (one of rig::Majors()).
inline rig::PgCluster& Cluster(int major = 15) {
  rig::PgOptions o;
  o.conf = {"autovacuum = off", "checkpoint_timeout = 1h"};
  return KeptCluster("still", major, std::move(o));
}

// The counters of a background writer record in the order of its fields, for comparing whole
// records.
inline std::vector<double> BgwriterCounters(const areas::PgStatBgwriter& r) {
  return {static_cast<double>(r.CheckpointsTimed),
          static_cast<double>(r.CheckpointsReq),
          r.CheckpointWriteTime,
          r.CheckpointSyncTime,
          static_cast<double>(r.BuffersCheckpoint),
          static_cast<double>(r.BuffersClean),
          static_cast<double>(r.MaxwrittenClean),
          static_cast<double>(r.BuffersBackend),
          static_cast<double>(r.BuffersBackendFsync),
          static_cast<double>(r.BuffersAlloc)};
}

// The background writer's counters as psql reads them on `major`, in the record's order, then
// stats_reset in Unix seconds (0 when NULL); and what holds once a requested checkpoint is
// counted. 17 moved the checkpoints to pg_stat_checkpointer and the backends' writes to
// pg_stat_io, counted by bytes from 18.
inline std::string BgwriterPsqlColumns(int major) {
  if (major < 17) {
    return "SELECT checkpoints_timed, checkpoints_req, checkpoint_write_time, "
           "checkpoint_sync_time, buffers_checkpoint, buffers_clean, maxwritten_clean, "
           "buffers_backend, buffers_backend_fsync, buffers_alloc, "
           "COALESCE(floor(extract(epoch FROM stats_reset))::bigint, 0) FROM pg_stat_bgwriter";
  }
  const std::string others =
      " FROM pg_stat_io WHERE object = 'relation' AND backend_type <> 'checkpointer' AND "
      "backend_type <> 'background writer')";
  const std::string blocks =
      major < 18 ? "sum(writes)" : "sum(write_bytes) / current_setting('block_size')::int";
  return "SELECT c.num_timed, c.num_requested, c.write_time, c.sync_time, c.buffers_written, "
         "b.buffers_clean, b.maxwritten_clean, (SELECT COALESCE(" +
         blocks + ", 0)::bigint" + others + ", (SELECT COALESCE(sum(fsyncs), 0)::bigint" + others +
         ", b.buffers_alloc, COALESCE(floor(extract(epoch FROM b.stats_reset))::bigint, 0) "
         "FROM pg_stat_bgwriter b, pg_stat_checkpointer c";
}
inline std::string CheckpointRequestedSeen(int major) {
  return major < 17 ? "SELECT checkpoints_req >= 1 FROM pg_stat_bgwriter"
                    : "SELECT num_requested >= 1 FROM pg_stat_checkpointer";
}

inline std::shared_ptr<velmora::DB> Open(const std::string& dsn) {
  auto db = velmora::DB::Open("velmora", dsn);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  if (!db.ok()) return nullptr;
  return std::move(db).value();
}

// Reads `sql` through psql until two reads in a row agree, so that statistics still being flushed
// by ended sessions have settled.
inline std::string SettledPsql(rig::PgCluster& c, const std::string& sql,
                               const std::string& dbname = "postgres") {
  std::string last = c.Psql(sql, dbname);
  std::string now;
  rig::Process::WaitFor(
      [&] {
        now = c.Psql(sql, dbname);
        if (now == last) return true;
        last = now;
        return false;
      },
      std::chrono::seconds(20));
  return now;
}

// Splits psql's unaligned output into rows of fields.
inline std::vector<std::vector<std::string>> PsqlRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    std::vector<std::string> fields;
    size_t f = 0;
    while (true) {
      size_t bar = line.find('|', f);
      fields.push_back(line.substr(f, bar == std::string::npos ? std::string::npos : bar - f));
      if (bar == std::string::npos) break;
      f = bar + 1;
    }
    rows.push_back(fields);
    pos = end + 1;
  }
  return rows;
}

// Makes `name` unless it exists.
inline void EnsureDatabase(rig::PgCluster& c, const std::string& name) {
  if (c.Psql("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "0") {
    c.Psql("CREATE DATABASE " + name);
  }
}

// A connection string whose search path puts `schema` (views of the test's own) in front of the
// system views.
inline std::string CompatDsn(rig::PgCluster& c, const std::string& schema,
                             const std::string& dbname = "postgres") {
  return c.Dsn("postgres", "", dbname) + " search_path=" + schema + ",pg_catalog";
}

// Replaces schema `schema` by one holding the given view definitions.
inline void MakeSchema(rig::PgCluster& c, const std::string& schema, const std::string& ddl,
                       const std::string& dbname = "postgres") {
  c.Psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema + "; " + ddl,
         dbname);
}

// Statements for a schema of the test's own (see CompatDsn) that make the server behind it look
// like another: version() of a server that is not stock PostgreSQL, or server_version_num of a
// stock major (other settings read through).
inline std::string VelmoraVersionDdl(const std::string& schema) {
  return "CREATE FUNCTION " + schema +
         ".version() RETURNS text LANGUAGE sql AS $$SELECT 'Velmora 3.1.0 build 5be0b3a on "
         "x86_64-pc-linux-gnu'::text$$;";
}
inline std::string StockVersionDdl(const std::string& schema, int version_num) {
  return "CREATE FUNCTION " + schema +
         ".current_setting(text) RETURNS text LANGUAGE sql AS $$SELECT CASE WHEN $1 = "
         "'server_version_num' THEN '" +
         std::to_string(version_num) + "' ELSE pg_catalog.current_setting($1) END$$;";
}

// Hides a system view from every role but superusers while in scope.
class HiddenView {
 public:
  // System views belong to each database: the grant is changed in `dbname` only.
  HiddenView(rig::PgCluster& c, std::string view, std::string dbname = "postgres")
      : c_(c), view_(std::move(view)), dbname_(std::move(dbname)) {
    c_.Psql("REVOKE SELECT ON pg_catalog." + view_ + " FROM PUBLIC", dbname_);
  }
  ~HiddenView() { c_.Psql("GRANT SELECT ON pg_catalog." + view_ + " TO PUBLIC", dbname_); }

 private:
  rig::PgCluster& c_;
  std::string view_, dbname_;
};

// The monitoring role, which sees only what PUBLIC may see of the statistics views.
inline std::string MonitorDsn(rig::PgCluster& c, const std::string& dbname = "postgres") {
  return c.Dsn("vx_monitor", "mon-secret", dbname);
}

// A hot standby of `c` streaming over TCP as application "standby1", so that its connection has
// a client address; null (and the test failed) when it does not get there.
inline std::unique_ptr<rig::PgStandby> StartTcpStandby(rig::PgCluster& c) {
  auto standby = rig::PgStandby::Start(c);
  if (!standby) return nullptr;
  auto set = standby->TryPsql(
      "ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port=" + std::to_string(c.port()) +
      " user=postgres application_name=standby1'");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(standby->TryPsql("SELECT pg_reload_conf()").status, 0);
  bool streaming = rig::Process::WaitFor(
      [&] {
        return c.Psql(
                   "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND "
                   "application_name = 'standby1' AND client_addr IS NOT NULL") == "1" &&
               c.Psql("SELECT count(*) FROM pg_stat_replication") == "1";
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(streaming) << c.Psql("SELECT * FROM pg_stat_replication");
  if (!streaming) return nullptr;
  return standby;
}

}  // namespace areas_test
