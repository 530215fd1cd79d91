// Replication connections of the server, keyed by application name and client address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/instant.h"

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
