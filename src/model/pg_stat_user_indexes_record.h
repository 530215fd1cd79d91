// Usage statistics of user indexes, keyed by schema.table.index.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace model {

struct PgStatUserIndex {
  std::string SchemaName;
  std::string TableName;
  std::string IndexName;
  int64_t IndexID = 0;  // read, never emitted
  int64_t IdxScan = 0;
  int64_t IdxTupRead = 0;
  int64_t IdxTupFetch = 0;

  // "schema.table.index"; names containing dots can share a key, and then the later row wins.
  std::string GetIndexKey() const { return SchemaName + "." + TableName + "." + IndexName; }
};

inline PgStatUserIndex NewPgStatUserIndex() {
  return PgStatUserIndex{};
}

struct PgStatUserIndexesCollection {
  std::unordered_map<std::string, PgStatUserIndex> Indexes;
};

inline PgStatUserIndexesCollection NewPgStatUserIndexesCollection() {
  return PgStatUserIndexesCollection{};
}

}  // namespace model
