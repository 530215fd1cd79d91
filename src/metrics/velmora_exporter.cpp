#include "metrics/velmora_exporter.h"

#include <algorithm>

#include "areas/builtin.h"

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

}  // namespace

struct VelmoraExporter::AreaRun {
  const areas::Settings* area;
  bool ran = false;
  bool ok = false;
  bool cut = false;
  std::chrono::nanoseconds took{0};
};

VelmoraExporter::VelmoraExporter(const areas::AreaContext& ctx, Clock clock, SelfMetrics self,
                                 bool extended_areas, std::vector<const areas::Declared*> added)
    : db(ctx.db),
      instance(ctx.instance),
      uri(ctx.uri),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      self_(std::move(self)),
      durationMetric_(areas::baseMetrics::New("velmora_exporter_collector_duration_seconds",
                                              "How long the area took in the last scrape.",
                                              {"area"})),
      successMetric_(areas::baseMetrics::New(
          "velmora_exporter_collector_success",
          "Whether the area delivered its samples in the last scrape (1) or failed, broke off "
          "or was cut by the scrape deadline (0).",
          {"area"})),
      buildInfoMetric_(areas::baseMetrics::New("velmora_exporter_build_info",
                                               "The exporter's version and source revision.",
                                               {"version", "revision"})) {
  for (auto declared : areas::CoreAreas()) areas_.push_back(declared().New(ctx));
  if (extended_areas) {
    for (auto declared : areas::ExtendedAreas()) areas_.push_back(declared().New(ctx));
  }
  for (const areas::Declared* d : added) areas_.push_back(d->New(ctx));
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
  for (const auto& area : areas_) {
    const areas::Settings& settings = area->settings();
    AreaRun& r = runs.emplace_back(AreaRun{&settings});
    if (deadline.Expired()) {
      skipped.push_back(settings.area);
      continue;
    }
    // Each area gets a handle of its own, so that what cut or broke it is told apart per area;
    // one with a timeout of its own also gets a deadline of its own.
    auto run = settings.timeout.count() > 0
                   ? scrape->WithDeadline(base::Deadline::At(std::min(
                         deadline.When(), base::Deadline::Clock::now() + settings.timeout)))
                   : scrape->WithOwnOutcome();
    // What the area before left to send goes while this one's first statement is on the server.
    if (later.pending()) run->WhileWaiting([&later] { later.RunWhileWaiting(); });
    LOG_DEBUG(settings.start_line);
    const auto t0 = clock_();
    auto reading = area->Read(*run);
    if (area->SendsLater()) {
      later.Hold(std::move(reading.send));
    } else if (reading.send) {
      reading.send(later.sink());
    }
    const bool delivered = reading.delivered;
    // What the areas keep was read from an instance that no longer answers.
    if (reading.unanswered) {
      for (const auto& a : areas_) a->DropKept();
    }
    // Sending the samples of the area before is not this one's time.
    r.took = std::max(
        std::chrono::nanoseconds{0},
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - t0) - later.TakeTime());
    LOG_DEBUG(settings.end_line, utils::FormatDuration(r.took));
    const auto outcome = run->outcome();
    r.ran = true;
    // An area's own timeout is no cut by the scrape's deadline.
    r.cut = outcome.deadline_exceeded && (settings.timeout.count() == 0 || deadline.Expired());
    r.ok = delivered && !outcome.deadline_exceeded && !outcome.stream_broken &&
           !outcome.connection_failed;
    if (r.cut) cut.push_back(settings.area);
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
    const std::string_view lv[] = {instance, uri, r.area->area};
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
  auto exp = std::make_shared<VelmoraExporter>(areas::AreaContext{*db, inst.Name, uri},
                                               VelmoraExporter::Clock(), std::move(self),
                                               cfg.Options.ExtendedAreas);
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
