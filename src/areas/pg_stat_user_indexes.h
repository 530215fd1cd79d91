// The user indexes area: usage statistics of every user index from pg_stat_user_indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "areas/declaration.h"
#include "areas/keyed_records.h"
#include "areas/table.h"
#include "velmora/db.h"

namespace areas {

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

struct PgStatUserIndexesCollection {
  areas::KeyedRecords<PgStatUserIndex> Indexes;
  // Keeps the storage for the next scrape.
  void Clear() { Indexes.Clear(); }
};

// Scrapes user index statistics; every path ends with a collection. `storage` is filled again
// when given (cleared).
PgStatUserIndexesCollection ScrapePgStatUserIndexes(velmora::DB& db,
                                                    PgStatUserIndexesCollection storage = {});

// The area as the exporter runs it.
extern const Declaration<PgStatUserIndexesCollection, PgStatUserIndex> kUserIndexesArea;

}  // namespace areas
