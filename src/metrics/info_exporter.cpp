/*
 * Turns one reading of the instance's general state into samples. The constructor takes handle,
 * instance and uri from the area context and builds the metric families. The two-argument collect
 * queries through the handle it is given, then sends either pg_up 0 alone or pg_up 1 followed by
 * the other families. Samples begin their labels with instance and uri, and collecting changes no
 * member.
 */
#include "metrics/info_exporter.h"

#include "collector/info_collector.h"
#include "logger/logger.h"

namespace metrics {

// Filled by position: the entries must keep the field order of infoMetrics, since all are
// baseMetrics and a swap would still compile.
infoMetrics newInfoMetrics() {
  return infoMetrics{
      baseMetrics::New("pg_up", "Whether the Velmora instance is up.", {}),
      baseMetrics::New("pg_version", "The version of the Velmora instance.", {"version"}),
      baseMetrics::New("pg_uptime_seconds", "The uptime of the Velmora instance in seconds.", {}),
      baseMetrics::New("pg_databases_count", "The number of databases on this Velmora instance.",
                       {}),
      baseMetrics::New("pg_connections_current", "The current number of active connections.", {}),
      baseMetrics::New("pg_connections_max", "The maximum number of allowed connections.", {}),
      baseMetrics::New("pg_backends_active",
                       "The number of currently active backends (queries running).", {}),
      baseMetrics::New("pg_backends_idle", "The number of idle backends.", {}),
      baseMetrics::New("pg_backends_waiting", "The number of backends waiting for locks.", {}),
  };
}

VelmoraInfoExporter::VelmoraInfoExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newInfoMetrics()) {}

bool VelmoraInfoExporter::collect(expo::SampleSink& sink, velmora::DB& run) const {
  auto [info, err] = collector::ScrapeVelmoraInfo(run);
  if (!err.ok()) {
    LOG_DEBUG("Failed to scrape Velmora info: {}", err.error().message);
    LOG_DEBUG("Info scrape error: {}", err.error().message);
    // Ends the area's output here, so the counts are absent rather than reported as zeros.
    metrics.upMetric.collect(sink, {instance, uri}, 0);
    return false;
  }
  auto gauge = [&](const baseMetrics& m, double v) { m.collect(sink, {instance, uri}, v); };
  gauge(metrics.upMetric, 1);
  // Text cannot be a sample value, so the version travels as the third label with a constant 1,
  // outside the two-label helper.
  metrics.versionMetric.collect(sink, {instance, uri, info.Version}, 1);
  gauge(metrics.uptimeSecondsMetric, info.UptimeSeconds);
  gauge(metrics.databaseCountMetric, static_cast<double>(info.DatabaseCount));
  gauge(metrics.connectionCurrentMetric, static_cast<double>(info.ConnectionCurrent));
  gauge(metrics.connectionMaxMetric, static_cast<double>(info.ConnectionMax));
  gauge(metrics.activeBackendsMetric, static_cast<double>(info.ActiveBackends));
  gauge(metrics.idleBackendsMetric, static_cast<double>(info.IdleBackends));
  gauge(metrics.waitingBackendsMetric, static_cast<double>(info.WaitingBackends));
  return true;
}

std::unique_ptr<VelmoraInfoExporter> NewVelmoraInfoExporter(const AreaContext& ctx) {
  return std::make_unique<VelmoraInfoExporter>(ctx);
}

}  // namespace metrics
