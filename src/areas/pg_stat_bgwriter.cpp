#include "areas/pg_stat_bgwriter.h"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "areas/declaration.h"
#include "areas/fallback.h"
#include "areas/server_version.h"
#include "logger/logger.h"

namespace areas {
namespace {

using R = PgStatBgwriter;
using areas::Fallback;

// The full statement reads every row, in this order. The fallback reads checkpoints_timed
// first (an unreadable one means the view is unusable), then the others alone.
// clang-format off
constexpr areas::Row<R> kColumns[] = {
    {"checkpoints_timed", &R::CheckpointsTimed, "pg_stat_bgwriter_checkpoints_timed_total", "Number of scheduled checkpoints that have been performed"},
    {"checkpoints_req", &R::CheckpointsReq, "pg_stat_bgwriter_checkpoints_req_total", "Number of requested checkpoints that have been performed", Fallback::kAlone},
    {"checkpoint_write_time", &R::CheckpointWriteTime, "pg_stat_bgwriter_checkpoint_write_time_ms", "Total amount of time that has been spent in the portion of checkpoint processing where files are written to disk, in milliseconds", Fallback::kAloneNext},
    {"checkpoint_sync_time", &R::CheckpointSyncTime, "pg_stat_bgwriter_checkpoint_sync_time_ms", "Total amount of time that has been spent in the portion of checkpoint processing where files are synchronized to disk, in milliseconds", Fallback::kAloneNext},
    {"buffers_checkpoint", &R::BuffersCheckpoint, "pg_stat_bgwriter_buffers_checkpoint_total", "Number of buffers written during checkpoints", Fallback::kAlone},
    {"buffers_clean", &R::BuffersClean, "pg_stat_bgwriter_buffers_clean_total", "Number of buffers written by the background writer", Fallback::kAlone},
    {"maxwritten_clean", &R::MaxwrittenClean, "pg_stat_bgwriter_maxwritten_clean_total", "Number of times the background writer stopped a cleaning scan because it had written too many buffers", Fallback::kAlone},
    {"buffers_backend", &R::BuffersBackend, "pg_stat_bgwriter_buffers_backend_total", "Number of buffers written directly by a backend", Fallback::kAlone},
    {"buffers_backend_fsync", &R::BuffersBackendFsync, "pg_stat_bgwriter_buffers_backend_fsync_total", "Number of times a backend had to execute its own fsync call", Fallback::kAloneLast},
    {"buffers_alloc", &R::BuffersAlloc, "pg_stat_bgwriter_buffers_alloc_total", "Number of buffers allocated", Fallback::kAlone},
    {"stats_reset", &R::StatsReset, "pg_stat_bgwriter_stats_reset_time", "Time at which these statistics were last reset", Fallback::kNone},
};
// clang-format on

constexpr std::string_view kBgwriterFullQuery =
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

// From PostgreSQL 17 the checkpoint counters live in pg_stat_checkpointer and the backends'
// writes and fsyncs in pg_stat_io (relations only, every writer but the checkpointer and the
// background writer); in 18 a write may cover several blocks, so blocks come from its bytes.
// NULL marks a row where the operation does not apply: the sums skip it.
std::string checkpointerQuery(std::string_view backend_writes) {
  return fmt::format(
      "SELECT COALESCE(c.num_timed, 0) as checkpoints_timed, "
      "COALESCE(c.num_requested, 0) as checkpoints_req, "
      "COALESCE(c.write_time, 0) as checkpoint_write_time, "
      "COALESCE(c.sync_time, 0) as checkpoint_sync_time, "
      "COALESCE(c.buffers_written, 0) as buffers_checkpoint, "
      "COALESCE(b.buffers_clean, 0) as buffers_clean, "
      "COALESCE(b.maxwritten_clean, 0) as maxwritten_clean, "
      "COALESCE(io.writes, 0) as buffers_backend, "
      "COALESCE(io.fsyncs, 0) as buffers_backend_fsync, "
      "COALESCE(b.buffers_alloc, 0) as buffers_alloc, "
      "b.stats_reset FROM pg_stat_bgwriter b CROSS JOIN pg_stat_checkpointer c CROSS JOIN "
      "(SELECT {}::bigint AS writes, SUM(fsyncs)::bigint AS fsyncs FROM pg_stat_io "
      "WHERE object = 'relation' AND backend_type NOT IN ('checkpointer', 'background writer')) "
      "io",
      backend_writes);
}

const std::string k17Query = checkpointerQuery("SUM(writes)");
const std::string k18Query =
    checkpointerQuery("(SUM(write_bytes) / current_setting('block_size')::numeric)");

// The full statement of each server form; the fallback reads the columns one by one.
const Statement kStatements[] = {
    {"up to PostgreSQL 16", kBgwriterFullQuery},
    {"PostgreSQL 17", k17Query},
    {"PostgreSQL 18 on", k18Query},
};

// The full statement that fits the server; the fallback is the same for all.
std::string_view fullQuery(const areas::ServerVersion& v) {
  if (v.AtLeast(18)) return k18Query;
  if (v.AtLeast(17)) return k17Query;
  return kBgwriterFullQuery;
}

// information_schema.tables lists views along with tables. COUNT(*) gives one row even when
// nothing matches, so an absent view arrives as a count of 0 and not as a failed read.
constexpr std::string_view kBgwriterExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_bgwriter'";

constexpr std::string_view kView = "pg_stat_bgwriter";
constexpr std::string_view kWhere = " LIMIT 1";

PgStatBgwriter scrapePgStatBgwriterCompatible(velmora::DB& db, PgStatBgwriter r) {
  LOG_DEBUG("Attempting compatible bgwriter query");
  int64_t count = 0;
  auto probe = db.QueryRow(kBgwriterExistsQuery, {}, &count);
  if (!probe.ok() && db.IsConnectionFailure(probe.error())) {
    // Nothing is known of the view: the values stay as they are, without calling it missing.
    LOG_DEBUG("Compatible bgwriter query failed: {}", probe.error().message);
    return r;
  }
  if (!probe.ok() || count == 0) {
    LOG_DEBUG("pg_stat_bgwriter table does not exist, returning default values");
    return r;
  }
  int collected = 0;
  bool usable = true;
  for (const auto& c : kColumns) {
    if (c.fallback != Fallback::kBasic) continue;
    usable =
        usable && areas::ReadAlone(db, areas::FieldQuery(kView, c.column, kWhere), {}, c, r).ok();
    ++collected;
  }
  if (usable) {
    bool cut = false;
    collected += areas::ReadAloneColumns(
        db, areas::Table<R>(kColumns), kView, kWhere, {}, r, cut,
        [](const areas::Row<R>& c, const base::Error& e) {
          if (std::holds_alternative<double R::*>(c.value)) {
            LOG_DEBUG("Failed to get bgwriter time field {}: {}", c.column, e.message);
          } else {
            LOG_DEBUG("Failed to get bgwriter field {}: {}", c.column, e.message);
          }
        });
  } else {
    collected = 0;
  }
  LOG_DEBUG("Compatible bgwriter query collected {} fields successfully", collected);
  return r;
}

}  // namespace

PgStatBgwriter ScrapePgStatBgwriter(velmora::DB& db) {
  LOG_DEBUG("Starting pg_stat_bgwriter collection");
  PgStatBgwriter r = PgStatBgwriter{};
  areas::RowScan<R> scan(kColumns, r);
  const std::string_view full = fullQuery(areas::ReadServerVersion(db));
  if (auto st = db.QueryRowInto(full, {}, scan.dests()); !st.ok()) {
    if (db.IsConnectionFailure(st.error())) {
      // The compatible query would fail the same way; the eleven zeros go out as for a server
      // without the view.
      LOG_DEBUG("Full bgwriter query failed: {}", st.error().message);
      return r;
    }
    LOG_DEBUG("Full bgwriter query failed, trying compatible query: {}", st.error().message);
    return scrapePgStatBgwriterCompatible(db, r);
  }
  scan.Finish([](const areas::Row<R>&, const base::Error& e) {
    LOG_DEBUG("Failed to parse bgwriter stats_reset time: {}", e.message);
  });
  LOG_DEBUG(
      "Successfully collected bgwriter stats: checkpoints_timed={}, checkpoints_req={}, "
      "buffers_alloc={}",
      r.CheckpointsTimed, r.CheckpointsReq, r.BuffersAlloc);
  return r;
}

const Declaration<R, R> kBgwriterArea{
    .area = {"bgwriter", "Collecting pg_stat_bgwriter metrics",
             "Bgwriter metrics collection completed in {}"},
    .read = Delivering<ScrapePgStatBgwriter>,
    .rows = kColumns,
    .records = &detail::Whole<R>,
    .statements = kStatements,
};

}  // namespace areas
