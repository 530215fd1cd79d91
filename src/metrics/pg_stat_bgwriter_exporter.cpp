/*
 * Publishes the server-wide checkpoint and background writer statistics as one sample per family.
 * The constructor builds the families once and holds them behind a pointer to const; Collect then
 * asks the collector for a single record and copies its fields out under one shared pair of label
 * values. No earlier reading is kept, so the figures are running totals as read, not differences
 * between scrapes. If the collector fails, Collect returns false before anything reaches the sink.
 */
#include "metrics/pg_stat_bgwriter_exporter.h"

#include <string>
#include <vector>

#include "collector/pg_stat_bgwriter_collector.h"
#include "logger/logger.h"
#include "metrics/base_metrics.h"

namespace metrics {

// Defined outside the unnamed namespace because the header forward-declares it in metrics; moved
// inside, it would be a different type and the exporter's pointer would refer to one that is never
// completed. Member order matters, since newPgStatBgwriterMetrics fills it by position.
struct pgStatBgwriterMetrics {
  baseMetrics checkpointsTimedMetric;
  baseMetrics checkpointsReqMetric;
  baseMetrics checkpointWriteTimeMetric;
  baseMetrics checkpointSyncTimeMetric;
  baseMetrics buffersCheckpointMetric;
  baseMetrics buffersCleanMetric;
  baseMetrics maxwrittenCleanMetric;
  baseMetrics buffersBackendMetric;
  baseMetrics buffersBackendFsyncMetric;
  baseMetrics buffersAllocMetric;
  baseMetrics statsResetMetric;
};

namespace {

// Maps a missing time to 0, so the family keeps its sample even when no reset time is known. A
// time whose Unix() is 1700000000 goes out as 1700000000.0. The test must come before the
// dereference, because reading an empty optional is undefined behaviour.
double unixOrZero(const std::optional<model::Instant>& t) {
  return t ? static_cast<double>(t->Unix()) : 0;
}

std::unique_ptr<const pgStatBgwriterMetrics> newPgStatBgwriterMetrics() {
  const std::vector<std::string> own = {};
  // make_unique cannot deduce a type from a bare braced list, so a named temporary is built first
  // and then moved into the heap object.
  return std::make_unique<const pgStatBgwriterMetrics>(pgStatBgwriterMetrics{
      baseMetrics::New("pg_stat_bgwriter_checkpoints_timed_total",
                       "Number of scheduled checkpoints that have been performed", own),
      baseMetrics::New("pg_stat_bgwriter_checkpoints_req_total",
                       "Number of requested checkpoints that have been performed", own),
      baseMetrics::New("pg_stat_bgwriter_checkpoint_write_time_ms",
                       "Total amount of time that has been spent in the portion of checkpoint "
                       "processing where files are written to disk, in milliseconds",
                       own),
      baseMetrics::New("pg_stat_bgwriter_checkpoint_sync_time_ms",
                       "Total amount of time that has been spent in the portion of checkpoint "
                       "processing where files are synchronized to disk, in milliseconds",
                       own),
      baseMetrics::New("pg_stat_bgwriter_buffers_checkpoint_total",
                       "Number of buffers written during checkpoints", own),
      baseMetrics::New("pg_stat_bgwriter_buffers_clean_total",
                       "Number of buffers written by the background writer", own),
      baseMetrics::New("pg_stat_bgwriter_maxwritten_clean_total",
                       "Number of times the background writer stopped a cleaning scan because it "
                       "had written too many buffers",
                       own),
      baseMetrics::New("pg_stat_bgwriter_buffers_backend_total",
                       "Number of buffers written directly by a backend", own),
      baseMetrics::New("pg_stat_bgwriter_buffers_backend_fsync_total",
                       "Number of times a backend had to execute its own fsync call", own),
      baseMetrics::New("pg_stat_bgwriter_buffers_alloc_total", "Number of buffers allocated", own),
      baseMetrics::New("pg_stat_bgwriter_stats_reset_time",
                       "Time at which these statistics were last reset", own),
  });
}

}  // namespace

PgStatBgwriterExporter::PgStatBgwriterExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgStatBgwriterMetrics()) {}

// Defaulted here rather than in the header because unique_ptr needs the complete
// pgStatBgwriterMetrics to delete it, and only the forward declaration is visible there.
PgStatBgwriterExporter::~PgStatBgwriterExporter() = default;

std::unique_ptr<PgStatBgwriterExporter> NewPgStatBgwriterExporter(const AreaContext& ctx) {
  return std::make_unique<PgStatBgwriterExporter>(ctx);
}

bool PgStatBgwriterExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto r = collector::ScrapePgStatBgwriter(run);
  if (!r.ok()) {
    LOG_DEBUG("Failed to scrape pg_stat_bgwriter: {}", r.error().message);
    return false;
  }
  // Two values suffice because these families declare no labels of their own. The order, instance
  // then uri, is the one the other areas use as well.
  const std::vector<std::string> lv = {instance, uri};
  const auto& m = *metrics;
  m.checkpointsTimedMetric.collect(sink, lv, static_cast<double>(r->CheckpointsTimed));
  m.checkpointsReqMetric.collect(sink, lv, static_cast<double>(r->CheckpointsReq));
  // Both times stay in milliseconds, as the _ms suffix in the metric names says; do not scale them
  // to seconds without renaming the families.
  m.checkpointWriteTimeMetric.collect(sink, lv, r->CheckpointWriteTime);
  m.checkpointSyncTimeMetric.collect(sink, lv, r->CheckpointSyncTime);
  m.buffersCheckpointMetric.collect(sink, lv, static_cast<double>(r->BuffersCheckpoint));
  m.buffersCleanMetric.collect(sink, lv, static_cast<double>(r->BuffersClean));
  m.maxwrittenCleanMetric.collect(sink, lv, static_cast<double>(r->MaxwrittenClean));
  m.buffersBackendMetric.collect(sink, lv, static_cast<double>(r->BuffersBackend));
  m.buffersBackendFsyncMetric.collect(sink, lv, static_cast<double>(r->BuffersBackendFsync));
  m.buffersAllocMetric.collect(sink, lv, static_cast<double>(r->BuffersAlloc));
  m.statsResetMetric.collect(sink, lv, unixOrZero(r->StatsReset));
  return true;
}

}  // namespace metrics
