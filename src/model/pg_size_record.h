// The sizes area's result record, made fresh for each scrape. All sizes are in bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace model {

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
  std::string GetTableKey() const;
};

struct PgTablespaceSize {
  std::string TablespaceName;
  int64_t Size = 0;
};

struct PgSizeStats {
  std::map<std::string, PgDatabaseSize> DatabaseSizes;
  std::map<std::string, PgTableSize> TableSizes;  // keyed by GetTableKey
  std::map<std::string, PgTablespaceSize> TablespaceSizes;
  int64_t TotalDatabaseSize = 0;
  int64_t TotalTableSize = 0;  // sum of TotalSize
};

inline PgSizeStats NewPgSizeStats() {
  return PgSizeStats{};
}

}  // namespace model
