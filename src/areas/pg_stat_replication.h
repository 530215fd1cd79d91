// The replication area: the streaming replication connections of pg_stat_replication, with
// their lag behind this server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "areas/area.h"
#include "areas/base_metrics.h"
#include "areas/table.h"
#include "base/result.h"
#include "model/instant.h"
#include "velmora/db.h"

namespace model {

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

inline PgStatReplication NewPgStatReplication() {
  return PgStatReplication{};
}

struct PgStatReplicationCollection {
  std::unordered_map<std::string, PgStatReplication> Replications;
  // Rows read, repeated keys included, so it can exceed Replications.size().
  int64_t TotalReplicas = 0;
};

inline PgStatReplicationCollection NewPgStatReplicationCollection() {
  return PgStatReplicationCollection{};
}

}  // namespace model

namespace collector {

// Scrapes replication connections; every path ends with a collection.
base::Result<model::PgStatReplicationCollection> ScrapePgStatReplication(velmora::DB& db);

}  // namespace collector

namespace metrics {

struct pgStatReplicationMetrics {
  areas::Families<model::PgStatReplication> connections;  // per connection, in table order
  baseMetrics totalReplicasMetric;
};

class PgStatReplicationExporter : public Area {
 public:
  explicit PgStatReplicationExporter(const AreaContext& ctx);

  using Area::Collect;
  bool Collect(expo::SampleSink& sink, velmora::DB& run) const override;

 private:
  pgStatReplicationMetrics metrics;
};

std::unique_ptr<PgStatReplicationExporter> NewPgStatReplicationExporter(const AreaContext& ctx);

}  // namespace metrics
