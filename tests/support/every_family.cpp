/*
 * Brings up a primary, a streaming standby and an idle client session, and runs the exporter as a
 * child process against a given port. Start works in a fixed order, since the standby is made from
 * the running primary, and it asks the primary by SQL whether the standby and the session have
 * arrived. The exporter gets a config file in a temporary directory of its own and is polled over
 * HTTP until it answers.
 */
#include "support/every_family.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace support {

using namespace std::chrono_literals;

std::unique_ptr<EveryFamilyServers> EveryFamilyServers::Start() {
  // std::make_unique cannot reach the private constructor.
  std::unique_ptr<EveryFamilyServers> s(new EveryFamilyServers());
  rig::PgOptions options;
  // The library has to be loaded when the server starts; without it, reading the view that CREATE
  // EXTENSION makes below is an error.
  options.conf = {"max_slot_wal_keep_size = 1GB",
                  "shared_preload_libraries = 'pg_stat_statements'"};
  s->primary_ = rig::PgCluster::Start(options);
  if (!s->primary_) return nullptr;
  auto& primary = *s->primary_;
  primary.Psql(
      "CREATE TABLE orders (id int PRIMARY KEY, note text);"
      "INSERT INTO orders SELECT g, 'n' FROM generate_series(1, 100) g;"
      "SELECT pg_create_physical_replication_slot('spare', true);"
      "CREATE SCHEMA pss; CREATE EXTENSION pg_stat_statements SCHEMA pss;"
      "GRANT USAGE ON SCHEMA pss TO pg_monitor;"
      "SELECT count(*) FROM orders;");
  s->standby_ = rig::PgStandby::Start(primary);
  if (!s->standby_) return nullptr;
  // A started standby need not be streaming yet; its row in pg_stat_replication appears once it
  // has connected.
  if (!rig::Process::WaitFor(
          [&] { return primary.Psql("SELECT count(*) FROM pg_stat_replication") == "1"; }, 30s)) {
    ADD_FAILURE() << "the standby does not stream: "
                  << primary.Psql("SELECT * FROM pg_stat_replication");
    return nullptr;
  }
  s->session_ = std::make_unique<rig::Process>(rig::Process::Options{
      {"psql", "-X", "-q", "-h", primary.socket_dir(), "-p", std::to_string(primary.port()), "-U",
       "postgres", "-d", "postgres", "-c", "SELECT pg_sleep(3600)"},
      {},
      "",
      {}});
  if (!rig::Process::WaitFor(
          [&] {
            // The query's own connection is left out by its pid, and the standby's WAL sender has
            // another backend type, so "1" means the sleeping session alone.
            return primary.Psql(
                       "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                       "'client backend' AND pid <> pg_backend_pid()") == "1";
          },
          30s)) {
    ADD_FAILURE() << "the client session did not start: " << s->session_->Stderr();
    return nullptr;
  }
  return s;
}

EveryAreaExporter::EveryAreaExporter(int pg_port, bool statements) {
  port_ = rig::FreePort();
  const std::string cfg = dir_.Write(
      "c.yaml",
      fmt::format("log:\n  level: info\n  log_path: {}\n"
                  "address: 127.0.0.1\nport: {}\n"
                  "exporter_metrics: true\nextended_areas: true\n"
                  "instances:\n  - name: packaged\n    connection:\n"
                  "      host: 127.0.0.1\n      port: {}\n      user: vx_monitor\n"
                  "      password: mon-secret\n"
                  "      dbname: postgres\n      sslmode: disable\n{}",
                  dir_.File("exporter.log"), port_, pg_port,
                  statements ? "statements:\n  enabled: true\n  query_text_bytes: 200\n" : ""));
  proc_ = std::make_unique<rig::Process>(
      rig::Process::Options{{VX_EXPORTER_BIN, "--config=" + cfg}, {}, dir_.path(), {}});
  // A timeout is not reported here: it leaves `ready_` false, and the caller has to check ready().
  ready_ = rig::Process::WaitFor([&] { return rig::HttpGet(port_, "/").ok; }, 30s);
}

EveryAreaExporter::~EveryAreaExporter() {
  // Ends the program while `dir_`, which holds its config and log, still exists.
  proc_->Stop();
}

std::string MonitorDsn(int pg_port) {
  return fmt::format(
      "host=127.0.0.1 port={} user=vx_monitor password=mon-secret dbname=postgres "
      "sslmode=disable",
      pg_port);
}

}  // namespace support
