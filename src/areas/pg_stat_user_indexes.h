// The user indexes area: usage statistics of every user index from pg_stat_user_indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "areas/area.h"
#include "areas/kept.h"
#include "areas/keyed_records.h"
#include "areas/table.h"
#include "base/result.h"
#include "velmora/db.h"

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
  void AppendKey(std::string& out) const {
    out.append(SchemaName).append(1, '.').append(TableName).append(1, '.').append(IndexName);
  }
};

inline PgStatUserIndex NewPgStatUserIndex() {
  return PgStatUserIndex{};
}

struct PgStatUserIndexesCollection {
  areas::KeyedRecords<PgStatUserIndex> Indexes;
};

inline PgStatUserIndexesCollection NewPgStatUserIndexesCollection() {
  return PgStatUserIndexesCollection{};
}

}  // namespace model

namespace collector {

// Scrapes user index statistics; every path ends with a collection. `storage` is filled again
// when given (cleared).
base::Result<model::PgStatUserIndexesCollection> ScrapePgStatUserIndexes(
    velmora::DB& db, model::PgStatUserIndexesCollection storage = {});

}  // namespace collector

namespace metrics {

// One baseMetrics per family, in table order.
using pgStatUserIndexesMetrics = areas::Families<model::PgStatUserIndex>;

class PgStatUserIndexesExporter : public SplitArea {
 public:
  explicit PgStatUserIndexesExporter(const AreaContext& ctx);

  Reading Read(velmora::DB& run) const override;

 private:
  pgStatUserIndexesMetrics metrics;
  areas::Kept<areas::KeyedRecords<model::PgStatUserIndex>> kept_;
};

std::unique_ptr<PgStatUserIndexesExporter> NewPgStatUserIndexesExporter(const AreaContext& ctx);

}  // namespace metrics
