// Servers on which every family the exporter knows has samples, and the program with every area
// and its scrape health on.
#pragma once

#include <memory>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/pg_standby.h"
#include "rig/process.h"

namespace support {

// A primary with a user table and its index, a physical slot that reserves WAL at once (with a
// bound on what slots keep, so that the safe WAL size is reported), a hot standby streaming from
// it, and a client session besides the exporter's (stock PostgreSQL counts client sessions only,
// so the per-database, per-user and wait-event counts need one). The standby serves what only a
// standby has.
class EveryFamilyServers {
 public:
  // Fails the calling test and returns null when they do not get there.
  static std::unique_ptr<EveryFamilyServers> Start();
  rig::PgCluster& primary() { return *primary_; }
  rig::PgStandby& standby() { return *standby_; }

 private:
  EveryFamilyServers() = default;
  std::unique_ptr<rig::PgCluster> primary_;
  std::unique_ptr<rig::PgStandby> standby_;
  std::unique_ptr<rig::Process> session_;
};

// The program on the server at `pg_port`, as the monitoring role, with every area and the
// scrape-health families; with `statements`, the pg_stat_statements area too, texts included.
class EveryAreaExporter {
 public:
  explicit EveryAreaExporter(int pg_port, bool statements = false);
  ~EveryAreaExporter();
  EveryAreaExporter(const EveryAreaExporter&) = delete;
  EveryAreaExporter& operator=(const EveryAreaExporter&) = delete;
  bool ready() const { return ready_; }
  rig::HttpResponse Scrape() { return rig::HttpGet(port_, "/metrics"); }

 private:
  rig::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<rig::Process> proc_;
};

// The monitoring role's connection string for the server at `pg_port`, over TCP.
std::string MonitorDsn(int pg_port);

}  // namespace support
