// The service's own keys beyond the original configuration: how long a scrape may take, how many
// database connections may be open, whether the scrape-health families are served, and which
// databases of the instance the per-table areas read, and the files of the user's own collectors.
// Unlike the original keys, an invalid value
// here ends start-up. Also the HTTP front's limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "areas/pg_stat_statements.h"
#include "areas/user_collector.h"
#include "base/result.h"
#include "utils/name_patterns.h"

namespace exporter {

// More would only let a slow database be loaded by its own monitor.
inline constexpr int64_t kMaxDbConnections = 100;

// Far more than one host's scrapers need, far less than a host's descriptors allow.
inline constexpr int64_t kMaxWebConnections = 1000000;

// How long and how many HTTP clients may hold the service (the `web:` mapping).
struct WebOptions {
  // The request head (and body) complete after the connection opened or its first byte came.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // A reply written whole.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(60);
  // Open connections; lowered at start-up to what the descriptor limit leaves room for.
  int64_t MaxConnections = 1024;
  // Memory that replies made whole may hold while their clients take them; zero: 4 times the
  // latest such reply, at least 16 MiB.
  uint64_t MaxReplyMemory = 0;
  // The web-configuration file (TLS, basic authentication, response headers); empty: plain HTTP
  // for everyone. A relative name is taken beside the configuration file.
  std::string ConfigFile;
};

// The most databases per_database_limit may let one scrape read.
inline constexpr int64_t kMaxPerDatabaseLimit = 10000;

// Which databases of the instance the per-table areas read besides the connected one.
struct PerDatabaseOptions {
  enum class Mode : uint8_t { kOff, kAll, kList };
  // kOff: only the connected database, as without the key.
  Mode mode = Mode::kOff;
  // kList: as given, duplicates dropped (first kept), case-sensitive.
  std::vector<std::string> names;
  // per_database_exclude, compiled.
  utils::NamePatterns exclude;
  // per_database_limit.
  int64_t limit = 100;
};

// The most collectors files the collectors key may name, its patterns expanded.
inline constexpr size_t kMaxCollectorFiles = 1000;

struct ServiceOptions {
  // The deadline of a scrape that does not send its own (X-Prometheus-Scrape-Timeout-Seconds).
  std::chrono::nanoseconds ScrapeTimeout = std::chrono::seconds(60);
  // Cap on open database connections.
  int64_t DbMaxConnections = 3;
  // Serve velmora_exporter_* families beside the pg_ ones.
  bool ExporterMetrics = false;
  // Run the areas after the nine: wraparound, WAL and archiving, replication slots, recovery.
  bool ExtendedAreas = false;
  // How long without a scrape being sent before the memory freed since is handed back to the
  // system; zero: never (it is kept for the next scrape).
  std::chrono::nanoseconds ReturnMemoryAfter = std::chrono::seconds(2);
  WebOptions Web;
  PerDatabaseOptions PerDatabase;
  // The `statements:` mapping: the pg_stat_statements area, off unless enabled.
  areas::StatementsOptions Statements;
  // The collectors key: as DecodeOptions gives it, the paths and glob patterns as written; as
  // FileOptions gives it, the files they name (a relative one beside the configuration file),
  // each pattern's in sorted order, each file once.
  std::vector<std::string> CollectorFiles;
  // What those files declare, loaded by the start-up (LoadStartupConfig) once the files are known.
  std::vector<areas::UserCollector> Collectors;
};

// The keys read from a configuration text; absent keys keep their defaults, and a text that is
// not YAML gives the defaults (the other readings report it). An invalid value is an error
// naming the key and the value: `invalid value "abc" for key scrape_timeout: ...`.
base::Result<ServiceOptions> DecodeOptions(std::string_view yaml_text);

// The same for the file at `path`, from what reading it gave: a file that could not be read gives
// the defaults, and a relative web.config_file is taken beside it. The collectors key's patterns
// are expanded here: one that names no file is an error, as are more than kMaxCollectorFiles.
base::Result<ServiceOptions> FileOptions(const std::string& path,
                                         const base::Result<std::string>& text);

}  // namespace exporter
