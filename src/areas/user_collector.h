// A user's collector as its file declares it: a statement (or one per server version range), the
// columns it returns and what each becomes, and how and how often it runs. Read and checked by
// the exporter's collectors file (src/exporter/collectors_file.h), run by the area engine like a
// built-in area (areas/collector.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "areas/area.h"

namespace areas {

struct CollectorColumn {
  enum class Usage : uint8_t {
    kLabel,    // a label of every family of the row
    kGauge,    // a gauge family
    kCounter,  // a counter family; its name ends in _total
    kInfo,     // a gauge of value 1, the column's text one more label (named after the column)
    kDiscard,  // read, never sent
  };
  std::string column;  // as the statement names it
  Usage usage = Usage::kGauge;
  std::string name;  // the family: gauge, counter, info; empty for label and discard
  std::string help;  // the family's help text
};

// One statement of a collector and the server versions it is for (server_version_num).
struct CollectorQuery {
  int64_t min_version = 0;                                    // inclusive
  int64_t max_version = std::numeric_limits<int64_t>::max();  // exclusive
  std::string sql;
};

struct UserCollector {
  std::string name;  // the `area` label of its health samples
  std::string file;  // where it was declared, for messages
  int line = 0;
  std::vector<CollectorQuery> queries;  // ranges not overlapping, in ascending order
  std::string predicate;                // empty: always on
  Scope scope = Scope::kInstance;
  std::chrono::nanoseconds min_interval{0};
  std::chrono::nanoseconds timeout{0};
  size_t max_series = 0;
  std::vector<CollectorColumn> columns;  // in the order the file lists them
};

}  // namespace areas
