/*
 * Reads how old each database's oldest unfrozen transaction and multixact IDs are, together with
 * the two autovacuum limits those ages are measured against. ScrapePgWraparound runs the two
 * collectors one after the other on the same record, neither needing the other's result, and
 * returns the first error beside what was gathered. In kWraparoundArea the limits go out once,
 * through kFamilies, and the ages once per database, through kAges with a database label.
 */
#include "areas/pg_wraparound.h"

#include <string_view>

#include "areas/declaration.h"
#include "areas/first_error.h"
#include "areas/read_rows.h"
#include "areas/table.h"
#include "logger/logger.h"

namespace areas {

namespace {

// pg_database is shared by the whole cluster, so one connection sees every database, templates
// included. An age is a distance in IDs: with the next transaction ID at 5000 and datfrozenxid at
// 1200 it is 3800.
constexpr std::string_view kDatabaseAgesSQL =
    "SELECT datname, age(datfrozenxid) as xid_age, mxid_age(datminmxid) as mxid_age FROM "
    "pg_database ORDER BY datname";

using S = PgWraparoundStat;
using Age = PgDatabaseAge;

// The ages' statement reads every row, in this order.
// clang-format off
constexpr Row<Age> kAges[] = {
    {"datname", &Age::Database},
    {"xid_age", &Age::XidAge, "pg_database_xid_age", "Age of the database's oldest unfrozen transaction ID (age(datfrozenxid))"},
    {"mxid_age", &Age::MxidAge, "pg_database_mxid_age", "Age of the database's oldest unfrozen multixact ID (mxid_age(datminmxid))"},
};
// clang-format on

constexpr Statement kStatements[] = {{"full", kDatabaseAgesSQL}};

// current_setting returns text, hence the casts. Both settings are plain counts without a unit, so
// the text converts directly.
constexpr std::string_view kFreezeSettingsSQL =
    "SELECT current_setting('autovacuum_freeze_max_age')::bigint as freeze_max_age, "
    "current_setting('autovacuum_multixact_freeze_max_age')::bigint as multixact_freeze_max_age";

}  // namespace

base::Status collectDatabaseAges(velmora::DB& db, PgWraparoundStat& stats) {
  LOG_DEBUG("Collecting database xid and mxid ages");
  PgDatabaseAge age;
  // The scan is built once over age and reused for each row, so age has to be declared first and
  // stay in place until the read ends.
  RowScan<Age> scan(kAges, age);
  auto st = ReadRows(db, kDatabaseAgesSQL,
                     {"Failed to query database ages", "Failed to scan database age row",
                      "Failed to read database ages"},
                     [&](velmora::Rows& rows) {
                       // The previous row was moved out of age, so it starts afresh here.
                       // Assigning keeps the same object, which the scan's destinations rely on.
                       age = PgDatabaseAge{};
                       auto read = rows.ScanInto(scan.dests());
                       // Only a row that was read whole is kept; the status goes back to ReadRows
                       // either way.
                       if (read.ok()) stats.Databases.push_back(std::move(age));
                       return read;
                     });
  // Databases added before the failure stay in stats, so the list can be partial when an error is
  // returned.
  if (!st.ok()) return st;
  LOG_DEBUG("Collected ages of {} databases", stats.Databases.size());
  return {};
}

base::Status collectFreezeSettings(velmora::DB& db, PgWraparoundStat& stats) {
  LOG_DEBUG("Collecting autovacuum freeze settings");
  auto st = db.QueryRow(kFreezeSettingsSQL, {}, &stats.AutovacuumFreezeMaxAge,
                        &stats.AutovacuumMultixactFreezeMaxAge);
  if (!st.ok()) {
    LOG_DEBUG("Failed to query autovacuum freeze settings: {}", st.error().message);
    // Both limits come from one row and are reset together. A 0 then means "not read", which
    // matters to anything that divides an age by its limit.
    stats.AutovacuumFreezeMaxAge = 0;
    stats.AutovacuumMultixactFreezeMaxAge = 0;
    return st;
  }
  return {};
}

std::pair<PgWraparoundStat, base::Status> ScrapePgWraparound(velmora::DB& db) {
  LOG_DEBUG("Starting wraparound collection");
  auto stats = PgWraparoundStat{};
  areas::FirstError first;
  // When both collectors fail, the error from the ages is the one returned, because it is noted
  // first.
  first.Note(collectDatabaseAges(db, stats));
  first.Note(collectFreezeSettings(db, stats));
  LOG_DEBUG(
      "Successfully collected wraparound data: {} databases, autovacuum_freeze_max_age={}, "
      "autovacuum_multixact_freeze_max_age={}",
      stats.Databases.size(), stats.AutovacuumFreezeMaxAge, stats.AutovacuumMultixactFreezeMaxAge);
  return {std::move(stats), std::move(first).Take()};
}

namespace {

// clang-format off
constexpr areas::Row<S> kFamilies[] = {
    {.value = areas::Value<&S::AutovacuumFreezeMaxAge>, .family = "pg_settings_autovacuum_freeze_max_age", .help = "Transaction ID age at which autovacuum forces a freezing vacuum"},
    {.value = areas::Value<&S::AutovacuumMultixactFreezeMaxAge>, .family = "pg_settings_autovacuum_multixact_freeze_max_age", .help = "Multixact ID age at which autovacuum forces a freezing vacuum"},
};
// clang-format on

}  // namespace

const Declaration<S, Age> kWraparoundArea{
    .area = {"wraparound", "Collecting wraparound metrics",
             "Wraparound metrics collection completed in {}"},
    .read = Absorbing<ScrapePgWraparound>,
    .families = kFamilies,
    .rows = kAges,
    .labels = {{{"database", &Age::Database}}},
    .records = &detail::Rows<&S::Databases>,
    .sent =
        [](const S& stats, size_t sent) {
          LOG_DEBUG("Successfully exported {} wraparound metrics for {} databases", sent,
                    stats.Databases.size());
        },
    .statements = kStatements,
};

}  // namespace areas
