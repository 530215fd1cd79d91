/*
 * Publishes the state and WAL figures of each replication slot. Two probes come first, since their
 * answers shape the scrape: whether the safe WAL size can be asked for, and which WAL function
 * names apply. The slots read are then walked once per family, and the result is true only if both
 * probes and the scrape passed.
 */
#include "metrics/pg_replication_slots_exporter.h"

#include "collector/pg_replication_slots_collector.h"
#include "logger/logger.h"

namespace metrics {

pgReplicationSlotsMetrics newPgReplicationSlotsMetrics() {
  // Shared by the three families, in the order in which Collect's labels helper lists the values
  // after instance and uri.
  const std::vector<std::string> own = {"slot_name", "slot_type", "database"};
  return pgReplicationSlotsMetrics{
      baseMetrics::New("pg_replication_slot_active",
                       "Whether the replication slot is in use by a consumer (1) or not (0)", own),
      baseMetrics::New("pg_replication_slot_retained_wal_bytes",
                       "WAL retained by the replication slot, from its restart_lsn to the "
                       "current WAL position, in bytes",
                       own),
      baseMetrics::New("pg_replication_slot_safe_wal_size_bytes",
                       "WAL that can still be written before the replication slot is in danger "
                       "of losing its reserved WAL, in bytes",
                       own),
  };
}

PgReplicationSlotsExporter::PgReplicationSlotsExporter(const AreaContext& ctx)
    : db(ctx.db), instance(ctx.instance), uri(ctx.uri), metrics(newPgReplicationSlotsMetrics()) {}

bool PgReplicationSlotsExporter::Collect(expo::SampleSink& sink, velmora::DB& run) const {
  base::Status probe;
  // A failed probe is asked again on the next scrape; this one goes without what it would tell.
  auto with = safeWalSize.Get([&] { return collector::ProbeSlotsSafeWalSize(run); });
  if (!with.ok()) probe = with.error();
  auto fns = functions.Get([&] { return collector::ProbeWalFunctions(run); });
  // Keeps the first failure when both probes fail.
  if (!fns.ok() && probe.ok()) probe = fns.error();
  // A failed probe and a server without the column both give false here; the ok test comes first
  // because a failed result has no value to read.
  auto [stats, err] = collector::ScrapePgReplicationSlots(
      run, with.ok() && *with, fns.ok() ? *fns : collector::WalFunctions::kWal);
  size_t sent = 0;
  auto labels = [&](const model::PgReplicationSlot& s) {
    return std::vector<std::string>{instance, uri, s.SlotName, s.SlotType, s.Database};
  };
  // One pass per family keeps its samples together instead of mixing families slot by slot.
  for (const auto& s : stats.Slots) {
    metrics.activeMetric.collect(sink, labels(s), s.Active ? 1 : 0);
    ++sent;
  }
  for (const auto& s : stats.Slots) {
    metrics.retainedWalBytesMetric.collect(sink, labels(s), s.RetainedWalBytes);
    ++sent;
  }
  for (const auto& s : stats.Slots) {
    // With three slots, one lacking this size, the count ends at 3 + 3 + 2 = 8.
    if (!s.SafeWalSizeBytes) continue;
    metrics.safeWalSizeBytesMetric.collect(sink, labels(s), *s.SafeWalSizeBytes);
    ++sent;
  }
  LOG_DEBUG("Successfully exported {} pg_replication_slots metrics for {} slots", sent,
            stats.Slots.size());
  return probe.ok() && err.ok();
}

std::unique_ptr<PgReplicationSlotsExporter> NewPgReplicationSlotsExporter(const AreaContext& ctx) {
  return std::make_unique<PgReplicationSlotsExporter>(ctx);
}

}  // namespace metrics
