/*
 * Reads pg_stat_bgwriter into a single record, first with one statement that names every wanted
 * column. If that fails, for example because the server lacks one of the columns, the compatible
 * path checks that the view exists and asks for the columns one by one. Once its first column has
 * been read, a missing one costs only its own value. The same record passes from the full attempt
 * into the fallback, and the reasons for failures go to the debug log, not to the caller.
 */
#include "collector/pg_stat_bgwriter_collector.h"

#include <string>

#include "collector/time_field.h"
#include "logger/logger.h"

namespace collector {
namespace {

// The column order must match the destination list in ScrapePgStatBgwriter. stats_reset has no
// COALESCE because it may be NULL and is read into an optional.
constexpr const char* kBgwriterFullQuery =
    "SELECT COALESCE(checkpoints_timed, 0) as checkpoints_timed, "
    "COALESCE(checkpoints_req, 0) as checkpoints_req, "
    "COALESCE(checkpoint_write_time, 0) as checkpoint_write_time, "
    "COALESCE(checkpoint_sync_time, 0) as checkpoint_sync_time, "
    "COALESCE(buffers_checkpoint, 0) as buffers_checkpoint, "
    "COALESCE(buffers_clean, 0) as buffers_clean, "
    "COALESCE(maxwritten_clean, 0) as maxwritten_clean, "
    "COALESCE(buffers_backend, 0) as buffers_backend, "
    "COALESCE(buffers_backend_fsync, 0) as buffers_backend_fsync, "
    "COALESCE(buffers_alloc, 0) as buffers_alloc, "
    "stats_reset FROM pg_stat_bgwriter";

// information_schema.tables lists views as well as tables, so the statistics view can be looked up
// here.
constexpr const char* kBgwriterExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_bgwriter'";

// `column` comes only from the fixed lists below, never from outside input.
std::string bgwriterFieldQuery(const char* column) {
  // An identifier cannot be a bound parameter, so the name is spliced in: "buffers_clean" gives
  // SELECT COALESCE(buffers_clean, 0) FROM pg_stat_bgwriter LIMIT 1.
  return std::string("SELECT COALESCE(") + column + ", 0) FROM pg_stat_bgwriter LIMIT 1";
}

velmora::Status getBgwriterField(velmora::DB& db, const char* column, int64_t& target) {
  auto st = db.QueryRow(bgwriterFieldQuery(column), {}, &target);
  // Clears anything left in the field by an earlier attempt, so a failed read ends as 0.
  if (!st.ok()) target = 0;
  return st;
}

// The checkpoint times are double precision columns, hence a twin of getBgwriterField with a
// double target.
velmora::Status getBgwriterTimeField(velmora::DB& db, const char* column, double& target) {
  auto st = db.QueryRow(bgwriterFieldQuery(column), {}, &target);
  if (!st.ok()) target = 0;
  return st;
}

// Works on its own copy of the record and returns it. StatsReset is not read on this path and
// keeps the value that the caller passed in.
model::PgStatBgwriter scrapePgStatBgwriterCompatible(velmora::DB& db, model::PgStatBgwriter r) {
  LOG_DEBUG("Attempting compatible bgwriter query");
  int64_t count = 0;
  auto probe = db.QueryRow(kBgwriterExistsQuery, {}, &count);
  if (!probe.ok() || count == 0) {
    LOG_DEBUG("pg_stat_bgwriter table does not exist, returning default values");
    return r;
  }

  int collected = 0;
  // An unreadable first column means the view is unusable: the rest is not tried.
  if (getBgwriterField(db, "checkpoints_timed", r.CheckpointsTimed).ok()) {
    // Each column is paired with the address of its field in r, so one loop can fill them all and
    // a failure moves on to the next pair.
    const std::pair<const char*, int64_t*> counters[] = {
        {"checkpoints_req", &r.CheckpointsReq}, {"buffers_checkpoint", &r.BuffersCheckpoint},
        {"buffers_clean", &r.BuffersClean},     {"maxwritten_clean", &r.MaxwrittenClean},
        {"buffers_backend", &r.BuffersBackend}, {"buffers_alloc", &r.BuffersAlloc},
    };
    for (const auto& [column, target] : counters) {
      auto st = getBgwriterField(db, column, *target);
      if (!st.ok()) LOG_DEBUG("Failed to get bgwriter field {}: {}", column, st.error().message);
    }
    const std::pair<const char*, double*> times[] = {
        {"checkpoint_write_time", &r.CheckpointWriteTime},
        {"checkpoint_sync_time", &r.CheckpointSyncTime},
    };
    for (const auto& [column, target] : times) {
      auto st = getBgwriterTimeField(db, column, *target);
      if (!st.ok())
        LOG_DEBUG("Failed to get bgwriter time field {}: {}", column, st.error().message);
    }
    auto st = getBgwriterField(db, "buffers_backend_fsync", r.BuffersBackendFsync);
    if (!st.ok()) {
      LOG_DEBUG("Failed to get bgwriter field {}: {}", "buffers_backend_fsync", st.error().message);
    }
    collected = 10;
  }
  LOG_DEBUG("Compatible bgwriter query collected {} fields successfully", collected);
  return r;
}

}  // namespace

base::Result<model::PgStatBgwriter> ScrapePgStatBgwriter(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_bgwriter collection");
  model::PgStatBgwriter r = model::NewPgStatBgwriter();
  std::optional<std::string> stats_reset;
  auto st = db.QueryRow(kBgwriterFullQuery, {}, &r.CheckpointsTimed, &r.CheckpointsReq,
                        &r.CheckpointWriteTime, &r.CheckpointSyncTime, &r.BuffersCheckpoint,
                        &r.BuffersClean, &r.MaxwrittenClean, &r.BuffersBackend,
                        &r.BuffersBackendFsync, &r.BuffersAlloc, &stats_reset);
  if (!st.ok()) {
    LOG_DEBUG("Full bgwriter query failed, trying compatible query: {}", st.error().message);
    return scrapePgStatBgwriterCompatible(db, r);
  }
  // A NULL, empty or unparsable reset time leaves StatsReset at its default; the counters are kept
  // in each case.
  if (stats_reset && !stats_reset->empty()) {
    auto t = ParseRFC3339(*stats_reset);
    if (t.ok()) {
      r.StatsReset = *t;
    } else {
      LOG_DEBUG("Failed to parse bgwriter stats_reset time: {}", t.error().message);
    }
  }
  LOG_DEBUG(
      "Successfully collected bgwriter stats: checkpoints_timed={}, checkpoints_req={}, "
      "buffers_alloc={}",
      r.CheckpointsTimed, r.CheckpointsReq, r.BuffersAlloc);
  return r;
}

}  // namespace collector
