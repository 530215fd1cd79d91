/*
 * Measures databases, tables and tablespaces in bytes and publishes each size, with one sum over
 * databases and one over tables. ScrapePgSizeStats runs three collectors on one record; the
 * database step gates the other two, and a refused tablespace query is not treated as an error.
 * Two areas are declared over the same record type: kSizesArea reads everything, while
 * kTableSizesArea reruns just the table collector for each database. The table storage is handed
 * from one read to the next instead of being built anew.
 */
#include "areas/pg_size.h"

#include <string>
#include <string_view>
#include <vector>

#include "areas/declaration.h"
#include "areas/first_error.h"
#include "logger/logger.h"

namespace areas {

namespace {

// The templates are excluded by name and by flag, so a database marked as a template by hand is
// left out too. pg_database_size raises an error for a database the role may not size, and that
// fails the whole statement, not one row.
constexpr std::string_view kDatabaseSizesSQL =
    "SELECT datname, pg_database_size(datname) as size FROM pg_database WHERE datname IS NOT NULL "
    "AND datname NOT IN ('template0', 'template1') AND datistemplate = false";
// The tables pg_tables lists, sized by object id: sizing needs no right on the schema, so a
// schema the role may not use hides nothing. A table dropped meanwhile sizes as NULL; its row is
// left out here. The sizes are volatile, so the outer filter does not compute them twice.
constexpr std::string_view kTableSizesSQL =
    "SELECT schemaname, tablename, size, total_size FROM (SELECT n.nspname as schemaname, "
    "c.relname as tablename, pg_relation_size(c.oid) as size, pg_total_relation_size(c.oid) as "
    "total_size FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN "
    "('r', 'p') AND n.nspname NOT IN ('information_schema', 'pg_catalog', 'pg_toast') AND "
    "n.nspname NOT LIKE 'pg_temp_%') t WHERE size IS NOT NULL AND total_size IS NOT NULL";
// Like the database query, this fails as a whole if the role may not size one of the tablespaces;
// collectTablespaceSizes absorbs that.
constexpr std::string_view kTablespaceSizesSQL =
    "SELECT spcname, pg_tablespace_size(spcname) as size FROM pg_tablespace";

// Per-table lines stop here so that a large schema does not flood the debug log.
constexpr int64_t kLoggedTables = 10;

}  // namespace

// Fills DatabaseSizes and their sum. If the query itself fails, both are left as they were and the
// error goes to the caller.
base::Status collectDatabaseSizes(velmora::DB& db, PgSizeStats& stats) {
  LOG_DEBUG("Collecting database sizes");
  auto rows = db.Query(kDatabaseSizesSQL);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to query database sizes: {}", rows.error().message);
    return std::move(rows).error();
  }
  int64_t total = 0, stored = 0;
  while (rows->Next()) {
    PgDatabaseSize d;
    if (auto st = rows->Scan(&d.DatName, &d.Size); !st.ok()) {
      LOG_DEBUG("Failed to scan database size row: {}", st.error().message);
      // A row that cannot be read is missing from the map, the count and the sum alike.
      continue;
    }
    LOG_DEBUG("Database {} size: {} bytes", d.DatName, d.Size);
    total += d.Size;
    ++stored;
    // The key is a separate copy because the record keeps its own DatName, which supplies the
    // "database" label.
    std::string name = d.DatName;
    stats.DatabaseSizes[std::move(name)] = std::move(d);
  }
  rows->Close();
  // Assigned, not added, so a second call on the same record does not double it: sizes 100 and 250
  // give 350 each time.
  stats.TotalDatabaseSize = total;
  LOG_DEBUG("Collected {} database sizes, total: {} bytes", stored, total);
  return {};
}

// Fills TableSizes and their sum. It is called both by the full scrape and by readTableSizes, so
// it must not rely on the database sizes having been read.
base::Status collectTableSizes(velmora::DB& db, PgSizeStats& stats) {
  LOG_DEBUG("Collecting table sizes");
  auto rows = db.Query(kTableSizesSQL);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to query table sizes: {}", rows.error().message);
    return std::move(rows).error();
  }
  int64_t total = 0, stored = 0;
  // One record serves all rows, and `dests` holds the addresses of its members. `t` must therefore
  // stay in place and outlive `dests`; declaring it inside the loop would leave those pointers
  // dangling.
  PgTableSize t;
  const std::vector<velmora::ScanDest> dests{&t.SchemaName, &t.TableName, &t.Size, &t.TotalSize};
  while (rows->Next()) {
    if (auto st = rows->ScanInto(dests); !st.ok()) {
      LOG_DEBUG("Failed to scan table size row: {}", st.error().message);
      continue;
    }
    // `stored` is still the number of earlier tables here, so values 0 to 9 are logged, ten lines
    // in all.
    if (stored < kLoggedTables) {
      LOG_DEBUG("Table {}.{} size: {} bytes (total: {} bytes)", t.SchemaName, t.TableName, t.Size,
                t.TotalSize);
    }
    ++stored;
    // Sums the size with indexes, not Size. Tables that share a key each count here although one
    // record remains: schema "a.b" with table "c" and schema "a" with table "b.c" both have the
    // key "a.b.c", yet both sizes enter the sum.
    total += t.TotalSize;
    // Last use of `t` in this round, as the move may empty its strings; the next scan writes all
    // four members again.
    stats.TableSizes.Put(std::move(t));
  }
  rows->Close();
  stats.TotalTableSize = total;
  LOG_DEBUG("Collected {} table sizes, total: {} bytes", stored, total);
  return {};
}

base::Status collectTablespaceSizes(velmora::DB& db, PgSizeStats& stats) {
  LOG_DEBUG("Collecting tablespace sizes");
  auto rows = db.Query(kTablespaceSizesSQL);
  if (!rows.ok()) {
    LOG_DEBUG("Failed to query tablespace sizes (may not be supported): {}", rows.error().message);
    // Reported as success, so the scrape's status does not show it; the map stays empty and the
    // area has no tablespace samples.
    return {};
  }
  int64_t stored = 0;
  while (rows->Next()) {
    PgTablespaceSize s;
    if (auto st = rows->Scan(&s.TablespaceName, &s.Size); !st.ok()) {
      LOG_DEBUG("Failed to scan tablespace size row: {}", st.error().message);
      continue;
    }
    LOG_DEBUG("Tablespace {} size: {} bytes", s.TablespaceName, s.Size);
    ++stored;
    std::string name = s.TablespaceName;
    // The moved record keeps its own TablespaceName for the label, which is why the key was copied
    // first.
    stats.TablespaceSizes[std::move(name)] = std::move(s);
  }
  rows->Close();
  LOG_DEBUG("Collected {} tablespace sizes", stored);
  return {};
}

// Takes the table storage by value and puts it into the new record before the first query, so it
// comes back to the caller in the result even when the database step fails.
std::pair<PgSizeStats, base::Status> ScrapePgSizeStats(
    velmora::DB& db, areas::KeyedRecords<PgTableSize> table_storage) {
  LOG_DEBUG("Starting pg_size_stats collection");
  auto stats = PgSizeStats{};
  stats.TableSizes = std::move(table_storage);

  // Every failure is absorbed, so both sums are always there; the first one is still reported.
  areas::FirstError first;
  // A failure here skips tables and tablespaces; their maps get nothing new and TotalTableSize
  // stays 0.
  if (auto st = collectDatabaseSizes(db, stats); !st.ok()) {
    LOG_DEBUG("Failed to collect database sizes: {}", st.error().message);
    first.Note(std::move(st));
  } else {
    LOG_DEBUG("Successfully collected database sizes: {} databases", stats.DatabaseSizes.size());
    // From here on a failure does not stop the next step: tablespaces are read even if the tables
    // could not be.
    first.Note(collectTableSizes(db, stats));
    first.Note(collectTablespaceSizes(db, stats));
  }

  LOG_DEBUG(
      "Successfully collected pg_size_stats: {} databases, {} tables, {} tablespaces, total DB "
      "size: {} bytes",
      stats.DatabaseSizes.size(), stats.TableSizes.size(), stats.TablespaceSizes.size(),
      stats.TotalDatabaseSize);
  return {std::move(stats), std::move(first).Take()};
}

namespace {

using S = PgSizeStats;
using Database = PgDatabaseSize;
using Table = PgTableSize;
using Tablespace = PgTablespaceSize;

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::PerRow<&S::DatabaseSizes, &Database::Size, &Database::DatName>, .family = "pg_database_size_bytes", .help = "Size of database in bytes", .labels = {"database"}},
    {.value = areas::Value<&S::TotalDatabaseSize>, .family = "pg_database_size_total_bytes", .help = "Total size of all databases in bytes"},
    {.value = areas::PerRow<&S::TableSizes, &Table::Size, &Table::SchemaName, &Table::TableName>, .family = "pg_table_size_bytes", .help = "Size of table in bytes (excluding indexes)", .labels = {"schema", "table"}, .per_database = true},
    {.value = areas::PerRow<&S::TableSizes, &Table::TotalSize, &Table::SchemaName, &Table::TableName>, .family = "pg_table_total_size_bytes", .help = "Total size of table in bytes (including indexes)", .labels = {"schema", "table"}, .order = areas::Order::kInterleaved, .per_database = true},
    {.value = areas::Value<&S::TotalTableSize>, .family = "pg_table_size_total_bytes", .help = "Total size of all tables in bytes", .per_database = true},
    {.value = areas::PerRow<&S::TablespaceSizes, &Tablespace::Size, &Tablespace::TablespaceName>, .family = "pg_tablespace_size_bytes", .help = "Size of tablespace in bytes", .labels = {"tablespace"}},
};
// clang-format on

// The families of one database's tables: what the area reads of each other database.
constexpr areas::Table<S> kTableFamilies{kFamilies + 2, 3};

// Failures inside are absorbed: the area still sends what it read; the outcome is the first one.
Outcome readSizes(velmora::DB& db, S& s, const None&) {
  // Moves the table storage out of `s` and gets it back inside `stats`; the assignment below then
  // replaces the rest of the record.
  auto [stats, err] = ScrapePgSizeStats(db, std::move(s.TableSizes));
  s = std::move(stats);
  return {err.ok()};
}

// Reads table sizes alone. The record is cleared first because it may still hold the tables of an
// earlier read, which would otherwise mix with the new ones; Clear keeps their storage. If the
// query fails, the record stays empty.
Outcome readTableSizes(velmora::DB& db, S& s, const None&) {
  s.Clear();
  return {collectTableSizes(db, s).ok()};
}

// The division drops the remainder, so 3000000 bytes are logged as 2 MB; the samples themselves
// carry bytes. Both areas use this line, and for kTableSizesArea the database and tablespace
// figures are 0.
void sentSizes(const S& stats, size_t sent) {
  constexpr int64_t kMB = 1048576;
  LOG_DEBUG(
      "Successfully exported {} size metrics ({} databases: {} MB, {} tables: {} MB, {} "
      "tablespaces)",
      sent, stats.DatabaseSizes.size(), stats.TotalDatabaseSize / kMB, stats.TableSizes.size(),
      stats.TotalTableSize / kMB, stats.TablespaceSizes.size());
}

}  // namespace

const Declaration<S> kSizesArea{
    .area = {"sizes", "Collecting size metrics", "Size metrics collection completed in {}"},
    .read = readSizes,
    .families = kFamilies,
    .sent = sentSizes,
};

// kTableFamilies selects rows of kFamilies by position, indexes 2 to 4, which are the ones marked
// per_database. Inserting or moving a row in kFamilies must keep those three together, or the
// offset and the length there must change with it.
const Declaration<S> kTableSizesArea{
    .area = {"sizes", "Collecting size metrics", "Size metrics collection completed in {}",
             Scope::kEachDatabase},
    .read = readTableSizes,
    .families = kTableFamilies,
    .sent = sentSizes,
};

}  // namespace areas
