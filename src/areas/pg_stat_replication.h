// The replication area: the streaming replication connections of pg_stat_replication, with
// their lag behind this server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "areas/base_metrics.h"
#include "areas/declaration.h"
#include "areas/row.h"
#include "areas/table.h"
#include "velmora/db.h"

namespace areas {

struct PgStatReplication {
  std::string ApplicationName;
  std::string ClientAddr;
  std::string ClientHostname;  // read, never emitted
  std::string State;
  double WriteLag = 0;  // seconds
  double FlushLag = 0;
  double ReplayLag = 0;
  std::string SentLsn;  // the four positions are read, never emitted
  std::string WriteLsn;
  std::string FlushLsn;
  std::string ReplayLsn;
  std::optional<Instant> BackendStart;

  // "application:address", the address text exactly as read.
  std::string GetReplicationKey() const { return ApplicationName + ":" + ClientAddr; }
};

struct PgStatReplicationCollection {
  std::unordered_map<std::string, PgStatReplication> Replications;
  // Rows read, repeated keys included, so it can exceed Replications.size().
  int64_t TotalReplicas = 0;
};

// Scrapes replication connections; every path ends with a collection.
PgStatReplicationCollection ScrapePgStatReplication(velmora::DB& db);

// The area as the exporter runs it.
extern const Declaration<PgStatReplicationCollection, PgStatReplication> kReplicationArea;

}  // namespace areas
