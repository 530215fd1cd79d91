#include "metrics/velmora_exporter.h"

#include <algorithm>

#include "areas/info.h"
#include "areas/pg_locks.h"
#include "areas/pg_recovery.h"
#include "areas/pg_replication_slots.h"
#include "areas/pg_size.h"
#include "areas/pg_stat_activity.h"
#include "areas/pg_stat_bgwriter.h"
#include "areas/pg_stat_database.h"
#include "areas/pg_stat_replication.h"
#include "areas/pg_stat_user_indexes.h"
#include "areas/pg_stat_user_tables.h"
#include "areas/pg_wal.h"
#include "areas/pg_wraparound.h"
#include "logger/logger.h"
#include "metrics/later_sends.h"
#include "utils/build_info.h"
#include "utils/duration.h"

namespace metrics {

namespace {

std::string joined(const std::vector<const char*>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const char* n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// An area as a scrape knows it: its `area` label, its two debug lines and how it is built.
struct AreaKind {
  const char* label;
  fmt::format_string<> start_line;
  fmt::format_string<std::string> end_line;
  std::unique_ptr<const Area> (*make)(const AreaContext&);
};

template <auto New>
std::unique_ptr<const Area> make(const AreaContext& ctx) {
  return New(ctx);
}

// The nine, in the fixed order of a scrape.
const AreaKind kAreas[] = {
    {"info", "Collecting Velmora info metrics", "Info metrics collection completed in {}",
     make<NewVelmoraInfoExporter>},
    {"activity", "Collecting pg_stat_activity metrics",
     "Activity metrics collection completed in {}", make<NewPgStatActivityExporter>},
    {"bgwriter", "Collecting pg_stat_bgwriter metrics",
     "Bgwriter metrics collection completed in {}", make<NewPgStatBgwriterExporter>},
    {"database", "Collecting pg_stat_database metrics",
     "Database metrics collection completed in {}", make<NewPgStatDatabaseExporter>},
    {"user_tables", "Collecting pg_stat_user_tables metrics",
     "User tables metrics collection completed in {}", make<NewPgStatUserTablesExporter>},
    {"user_indexes", "Collecting pg_stat_user_indexes metrics",
     "User indexes metrics collection completed in {}", make<NewPgStatUserIndexesExporter>},
    {"replication", "Collecting pg_stat_replication metrics",
     "Replication metrics collection completed in {}", make<NewPgStatReplicationExporter>},
    {"locks", "Collecting pg_locks metrics", "Locks metrics collection completed in {}",
     make<NewPgLocksExporter>},
    {"sizes", "Collecting size metrics", "Size metrics collection completed in {}",
     make<NewPgSizeExporter>},
};

// Beyond the nine; built only when served, and run after them.
const AreaKind kExtendedAreas[] = {
    {"wraparound", "Collecting wraparound metrics", "Wraparound metrics collection completed in {}",
     make<NewPgWraparoundExporter>},
    {"wal", "Collecting WAL and archiver metrics",
     "WAL and archiver metrics collection completed in {}", make<NewPgWalExporter>},
    {"replication_slots", "Collecting replication slot metrics",
     "Replication slot metrics collection completed in {}", make<NewPgReplicationSlotsExporter>},
    {"recovery", "Collecting recovery metrics", "Recovery metrics collection completed in {}",
     make<NewPgRecoveryExporter>},
};

}  // namespace

struct VelmoraExporter::AreaRun {
  const ScrapedArea* area;
  bool ran = false;
  bool ok = false;
  bool cut = false;
  std::chrono::nanoseconds took{0};
};

VelmoraExporter::VelmoraExporter(const AreaContext& ctx, Clock clock, SelfMetrics self,
                                 bool extended_areas)
    : db(ctx.db),
      instance(ctx.instance),
      uri(ctx.uri),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      self_(std::move(self)),
      durationMetric_(baseMetrics::New("velmora_exporter_collector_duration_seconds",
                                       "How long the area took in the last scrape.", {"area"})),
      successMetric_(baseMetrics::New(
          "velmora_exporter_collector_success",
          "Whether the area delivered its samples in the last scrape (1) or failed, broke off "
          "or was cut by the scrape deadline (0).",
          {"area"})),
      buildInfoMetric_(baseMetrics::New("velmora_exporter_build_info",
                                        "The exporter's version and source revision.",
                                        {"version", "revision"})) {
  auto add = [&](const AreaKind& k) {
    auto area = k.make(ctx);
    const auto* split = dynamic_cast<const SplitArea*>(area.get());
    areas_.push_back({k.label, k.start_line, k.end_line, std::move(area), split});
  };
  for (const AreaKind& k : kAreas) add(k);
  if (!extended_areas) return;
  for (const AreaKind& k : kExtendedAreas) add(k);
}

VelmoraExporter::~VelmoraExporter() = default;

void VelmoraExporter::Collect(expo::SampleSink& sink) {
  const auto start = clock_();
  LOG_DEBUG("Starting Velmora metrics collection");

  const base::Deadline& deadline = sink.deadline();
  std::vector<AreaRun> runs;
  runs.reserve(areas_.size());
  std::vector<const char*> cut, skipped;
  LaterSends later(sink, clock_);
  // One handle for the whole scrape: once a new connection cannot be opened, the areas after
  // take that failure instead of logging in again; the next scrape tries anew.
  const auto scrape = db->WithDeadline(deadline);
  for (const ScrapedArea& area : areas_) {
    AreaRun& r = runs.emplace_back(AreaRun{&area});
    if (deadline.Expired()) {
      skipped.push_back(area.label);
      continue;
    }
    // Each area gets a handle of its own, so that what cut or broke it is told apart per area.
    auto run = scrape->WithOwnOutcome();
    // What the area before left to send goes while this one's first statement is on the server.
    if (later.pending()) run->WhileWaiting([&later] { later.RunWhileWaiting(); });
    LOG_DEBUG(area.start_line);
    const auto t0 = clock_();
    bool delivered;
    if (area.split) {
      auto reading = area.split->Read(*run);
      later.Hold(std::move(reading.send));
      delivered = reading.delivered;
    } else {
      delivered = area.area->Collect(later.sink(), *run);
    }
    // Sending the samples of the area before is not this one's time.
    r.took = std::max(
        std::chrono::nanoseconds{0},
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - t0) - later.TakeTime());
    LOG_DEBUG(area.end_line, utils::FormatDuration(r.took));
    const auto outcome = run->outcome();
    r.ran = true;
    r.cut = outcome.deadline_exceeded;
    r.ok = delivered && !outcome.deadline_exceeded && !outcome.stream_broken &&
           !outcome.connection_failed;
    if (r.cut) cut.push_back(area.label);
  }
  later.Run();

  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start);
  LOG_DEBUG("Velmora metrics collection completed successfully in {}",
            utils::FormatDuration(total));
  if (collectionTooSlow(total)) {
    LOG_WARN("Metrics collection took longer than expected: {}", utils::FormatDuration(total));
  }
  if (!cut.empty() || !skipped.empty()) {
    LOG_WARN(
        "Metrics collection cut short by the scrape deadline after {}: areas cut: {}; "
        "areas skipped: {}",
        utils::FormatDuration(total), joined(cut), joined(skipped));
  }
  if (self_.enabled) collectSelf(sink, runs);
}

void VelmoraExporter::collectSelf(expo::SampleSink& sink, const std::vector<AreaRun>& runs) const {
  for (const AreaRun& r : runs) {
    const std::string_view lv[] = {instance, uri, r.area->label};
    durationMetric_.collect(sink, lv, std::chrono::duration<double>(r.took).count());
    successMetric_.collect(sink, lv, r.ok ? 1 : 0);
  }
  buildInfoMetric_.collect(sink, {instance, uri, self_.version, self_.revision}, 1);
}

std::shared_ptr<expo::Collector> NewVelmoraExporterFromConfig(const exporter::Config& cfg) {
  if (cfg.Instances.empty()) {
    // Monitoring a built-in address nobody configured would hide the mistake.
    LOG_ERROR("Failed to load config: {}", "no instance configured");
    return nullptr;
  }
  // Only the first instance is monitored; later entries are ignored.
  const auto& inst = cfg.Instances.front();
  const std::string dsn = inst.Connection.BuildDSN();
  const std::string uri = inst.Connection.BuildLable();

  LOG_DEBUG("Connecting to Velmora instance: {}", inst.Name);
  auto db = velmora::DB::Open("velmora", dsn);
  if (!db.ok()) {
    LOG_ERROR("Failed to open database: {}", db.error().message);
    return nullptr;
  }
  (*db)->SetMaxOpenConns(static_cast<int>(cfg.Options.DbMaxConnections));
  // An instance that is down now, or silent, may answer later: the exporter is built all the
  // same and every scrape reports pg_up until it does.
  if (auto st = (*db)->WithDeadline(base::Deadline::After(kStartupPingTimeout))->Ping(); !st.ok()) {
    LOG_ERROR("Failed to ping database: {}", st.error().message);
  } else {
    LOG_DEBUG("Successfully connected to database, initializing exporters");
  }

  SelfMetrics self{cfg.Options.ExporterMetrics, utils::BuildVersion(), utils::BuildRevision()};
  auto exp =
      std::make_shared<VelmoraExporter>(AreaContext{*db, inst.Name, uri}, VelmoraExporter::Clock(),
                                        std::move(self), cfg.Options.ExtendedAreas);
  LOG_DEBUG("VelmoraExporter initialized successfully");
  return exp;
}

std::shared_ptr<expo::Collector> NewVelmoraExporter(const base::Result<exporter::Config>& loaded) {
  LOG_DEBUG("Creating new VelmoraExporter");
  if (!loaded.ok()) {
    LOG_ERROR("Failed to load config: {}", loaded.error().message);
    return nullptr;
  }
  return NewVelmoraExporterFromConfig(*loaded);
}

}  // namespace metrics
