// The sizes area: database, table and tablespace sizes in bytes, and two sums.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "areas/declaration.h"
#include "areas/gauges.h"
#include "areas/keyed_records.h"
#include "base/result.h"
#include "expo/metric.h"
#include "velmora/db.h"

namespace areas {

struct PgDatabaseSize {
  std::string DatName;
  int64_t Size = 0;
};

struct PgTableSize {
  std::string SchemaName;
  std::string TableName;
  int64_t Size = 0;       // the table alone
  int64_t TotalSize = 0;  // with its indexes and attached storage

  // "schema.table", unquoted: two different tables can share a key.
  void AppendKey(std::string& out) const {
    out.append(SchemaName).append(1, '.').append(TableName);
  }
};

struct PgTablespaceSize {
  std::string TablespaceName;
  int64_t Size = 0;
};

struct PgSizeStats {
  std::map<std::string, PgDatabaseSize> DatabaseSizes;
  areas::KeyedRecords<PgTableSize> TableSizes;  // a later table with the same key replaces it
  std::map<std::string, PgTablespaceSize> TablespaceSizes;
  int64_t TotalDatabaseSize = 0;
  int64_t TotalTableSize = 0;  // sum of TotalSize

  // Empty again, keeping the tables' storage for the next scrape.
  void Clear() {
    auto tables = std::move(TableSizes);
    tables.Clear();
    *this = PgSizeStats{};
    TableSizes = std::move(tables);
  }
};

// Failures inside are absorbed, so both sums are always there; the status is the first one.
// `table_storage` is filled again when given (cleared).
std::pair<PgSizeStats, base::Status> ScrapePgSizeStats(
    velmora::DB& db, areas::KeyedRecords<PgTableSize> table_storage = {});

base::Status collectDatabaseSizes(velmora::DB& db, PgSizeStats& stats);
base::Status collectTableSizes(velmora::DB& db, PgSizeStats& stats);
// Always succeeds: a server that refuses to size its tablespaces only loses those samples.
base::Status collectTablespaceSizes(velmora::DB& db, PgSizeStats& stats);

// The area as the exporter runs it.
extern const Declaration<PgSizeStats> kSizesArea;
// Its table sizes alone, as the exporter reads them in each other database.
extern const Declaration<PgSizeStats> kTableSizesArea;

}  // namespace areas
