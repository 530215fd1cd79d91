#include "metrics/velmora_exporter.h"

#include <algorithm>

#include "areas/builtin.h"
#include "areas/collector.h"
#include "areas/pg_stat_statements.h"

#include "logger/logger.h"
#include "metrics/later_sends.h"
#include "utils/build_info.h"
#include "utils/duration.h"

namespace metrics {

namespace {

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Runs a statement that returns no rows.
base::Status Exec(velmora::DB& db, std::string_view sql) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return std::move(rows).error();
  return rows->CloseWithStatus();
}

base::Status SetLockTimeout(velmora::DB& db, std::chrono::milliseconds timeout) {
  return Exec(db, fmt::format("SET lock_timeout = {}", timeout.count()));
}

// What the per_database keys choose; none when they are off.
std::optional<DatabaseChoice> ChoiceOf(const exporter::PerDatabaseOptions& o) {
  using Mode = exporter::PerDatabaseOptions::Mode;
  if (o.mode == Mode::kOff) return std::nullopt;
  DatabaseChoice c;
  c.mode = o.mode == Mode::kAll ? DatabaseChoice::Mode::kAll : DatabaseChoice::Mode::kList;
  c.names = o.names;
  if (!o.exclude.empty()) {
    c.excluded = [patterns = o.exclude](std::string_view name) { return patterns.Matches(name); };
  }
  c.limit = static_cast<size_t>(o.limit);
  return c;
}

}  // namespace

struct VelmoraExporter::AreaRun {
  const areas::Settings* area;
  std::string database;  // the `database` label of its health samples
  bool ran = false;
  bool ok = false;
  bool cut = false;
  bool off = false;                    // switched off on this server: no health samples
  std::optional<size_t> dropped = {};  // rows a user's collector left out
  std::chrono::nanoseconds took{0};
};

// One scrape's state as its areas run.
struct VelmoraExporter::Scrape {
  const base::Deadline& deadline;
  LaterSends& later;
  std::shared_ptr<velmora::DB> handle;
  std::vector<AreaRun> runs;
  std::vector<std::string> cut, skipped, not_reached;
};

VelmoraExporter::VelmoraExporter(const areas::AreaContext& ctx, Clock clock, SelfMetrics self,
                                 bool extended_areas, std::vector<const areas::Declared*> added,
                                 std::optional<DatabaseChoice> databases,
                                 const areas::Declared* statements)
    : db(ctx.db),
      instance(ctx.instance),
      uri(ctx.uri),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      self_(std::move(self)),
      durationMetric_(areas::baseMetrics::New("velmora_exporter_collector_duration_seconds",
                                              "How long the area took in the last scrape.",
                                              databases
                                                  ? std::vector<std::string>{"area", "database"}
                                                  : std::vector<std::string>{"area"})),
      successMetric_(areas::baseMetrics::New(
          "velmora_exporter_collector_success",
          "Whether the area delivered its samples in the last scrape (1) or failed, broke off "
          "or was cut by the scrape deadline (0).",
          databases ? std::vector<std::string>{"area", "database"}
                    : std::vector<std::string>{"area"})),
      droppedMetric_(areas::baseMetrics::New(
          "velmora_exporter_collector_dropped_rows",
          "Rows of the collector's last result left out: a label set repeated, a label that is "
          "not UTF-8, or a row that could not be read.",
          databases ? std::vector<std::string>{"area", "database"}
                    : std::vector<std::string>{"area"})),
      buildInfoMetric_(areas::baseMetrics::New("velmora_exporter_build_info",
                                               "The exporter's version and source revision.",
                                               {"version", "revision"})) {
  areas::AreaContext own = ctx;
  if (databases) {
    own.database = ctx.db->Database();
    databases_ = std::make_unique<Databases>(std::move(*databases), *own.database);
    for (auto declared : areas::EachDatabaseAreas()) {
      each_database_.push_back(declared().New(own));
    }
  }
  for (auto declared : areas::CoreAreas()) areas_.push_back(declared().New(own));
  if (extended_areas) {
    for (auto declared : areas::ExtendedAreas()) areas_.push_back(declared().New(own));
  }
  if (statements) areas_.push_back(statements->New(own));
  for (const areas::Declared* d : added) {
    areas_.push_back(d->New(own));
    if (databases_ && d->settings().scope == areas::Scope::kEachDatabase) {
      each_database_.push_back(d->New(own));
    }
  }
}

VelmoraExporter::~VelmoraExporter() = default;

void VelmoraExporter::runArea(const areas::Area& area, velmora::DB& on, Scrape& sc,
                              const std::string* database) {
  const areas::Settings& settings = area.settings();
  AreaRun& r = sc.runs.emplace_back(AreaRun{&settings, {}});
  if (databases_ && area.CarriesDatabase() && settings.scope == areas::Scope::kEachDatabase) {
    r.database = area.database_name();
  }
  // An area of another database is named with it in the cut-short warning.
  auto name = [&] {
    return database ? fmt::format("{} ({})", settings.area, *database) : std::string(settings.area);
  };
  if (sc.deadline.Expired()) {
    sc.skipped.push_back(name());
    return;
  }
  // Each area gets a handle of its own, so that what cut or broke it is told apart per area;
  // one with a timeout of its own also gets a deadline of its own.
  auto run = settings.timeout.count() > 0
                 ? on.WithDeadline(base::Deadline::At(std::min(
                       sc.deadline.When(), base::Deadline::Clock::now() + settings.timeout)))
                 : on.WithOwnOutcome();
  // What the area before left to send goes while this one's first statement is on the server.
  LaterSends& later = sc.later;
  if (later.pending()) run->WhileWaiting([&later] { later.RunWhileWaiting(); });
  LOG_DEBUG(settings.start_line);
  const auto t0 = clock_();
  auto reading = area.Read(*run);
  if (area.SendsLater()) {
    later.Hold(std::move(reading.send));
  } else if (reading.send) {
    reading.send(later.sink());
  }
  const bool delivered = reading.delivered;
  r.off = reading.off;
  r.dropped = reading.dropped_rows;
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
  r.cut = outcome.deadline_exceeded && (settings.timeout.count() == 0 || sc.deadline.Expired());
  r.ok = delivered && !outcome.deadline_exceeded && !outcome.stream_broken &&
         !outcome.connection_failed;
  if (r.cut) sc.cut.push_back(name());
}

// An area that reads the connected database's tables, when every database is read: on one
// connection with a lock timeout, so that a locked table ends its statement, not the scrape.
void VelmoraExporter::runLocked(const areas::Area& area, Scrape& sc) {
  // As many as the last scrape read; before any scrape has listed them, as many as may be read,
  // so that a table locked here on the first scrape does not take the others' time.
  size_t others = 0;
  {
    std::lock_guard lock(copies_mu_);
    others = listed_ ? copies_.size() : databases_->limit();
  }
  auto pinned = sc.handle->Pinned();
  const bool set =
      !sc.deadline.Expired() &&
      SetLockTimeout(*pinned, LockTimeoutFor(sc.deadline.Remaining(), 1 + others)).ok();
  runArea(area, *pinned, sc, nullptr);
  // The connection goes back to the pool: without its lock timeout, or not at all.
  if (set && !Exec(*pinned, "RESET lock_timeout").ok()) pinned->DiscardPinned();
}

std::shared_ptr<const VelmoraExporter::AreaSet> VelmoraExporter::areasOf(const std::string& name) {
  std::lock_guard lock(copies_mu_);
  auto& set = copies_[name];
  if (!set) {
    auto made = std::make_shared<AreaSet>();
    for (const auto& area : each_database_) made->push_back(area->ForDatabase(name));
    set = std::move(made);
  }
  return set;
}

void VelmoraExporter::keepOnly(const std::vector<std::string>& names) {
  std::lock_guard lock(copies_mu_);
  listed_ = true;
  std::erase_if(copies_, [&](const auto& entry) {
    return !std::binary_search(names.begin(), names.end(), entry.first);
  });
}

void VelmoraExporter::collectDatabases(Scrape& sc) {
  auto listing = sc.handle->WithOwnOutcome();
  auto chosen = databases_->Choose(*listing);
  if (!chosen.ok()) {
    LOG_DEBUG("Failed to list the databases to read: {}", chosen.error().message);
    if (!sc.deadline.Expired()) return;
    // Cut by the deadline before the list came: those the last scrape read are not reached.
    std::vector<std::string> last;
    {
      std::lock_guard lock(copies_mu_);
      for (const auto& [name, set] : copies_) last.push_back(name);
    }
    chosen = std::move(last);
  } else {
    keepOnly(*chosen);
  }
  for (size_t i = 0; i < chosen->size(); ++i) {
    const std::string& name = (*chosen)[i];
    std::shared_ptr<const AreaSet> set = areasOf(name);
    // A database not read still has its health samples, at 0.
    auto unread = [&] {
      for (const auto& area : *set) sc.runs.push_back(AreaRun{&area->settings(), name});
    };
    if (sc.deadline.Expired()) {
      sc.not_reached.push_back(name);
      unread();
      continue;
    }
    if (databases_->Resting(name, Databases::Clock::now())) {
      LOG_DEBUG("Skipping database {}: it refused the log-in less than {} ago", name,
                utils::FormatDuration(kRefusedLoginRest));
      unread();
      continue;
    }
    LOG_DEBUG("Collecting the per-table metrics of database {}", name);
    auto pinned = sc.handle->Pinned(name);
    const auto timeout = LockTimeoutFor(sc.deadline.Remaining(), chosen->size() - i);
    if (auto st = SetLockTimeout(*pinned, timeout); !st.ok()) {
      if (pinned->IsConnectionFailure(st.error())) {
        if (RefusedLogin(st.error())) databases_->NoteRefused(name, Databases::Clock::now());
        LOG_DEBUG("Skipping database {}: {}", name, st.error().message);
        if (sc.deadline.Expired()) sc.not_reached.push_back(name);
        unread();
        continue;
      }
      LOG_DEBUG("Failed to set the lock timeout in database {}: {}", name, st.error().message);
    }
    for (const auto& area : *set) runArea(*area, *pinned, sc, &name);
    // Closed now, so that the exporter never holds a database others want to drop or rename.
  }
}

void VelmoraExporter::Collect(expo::SampleSink& sink) {
  const auto start = clock_();
  LOG_DEBUG("Starting Velmora metrics collection");

  const base::Deadline& deadline = sink.deadline();
  LaterSends later(sink, clock_);
  // One handle for the whole scrape: once a new connection cannot be opened, the areas after
  // take that failure instead of logging in again; the next scrape tries anew.
  Scrape sc{deadline, later, db->WithDeadline(deadline), {}, {}, {}, {}};
  sc.runs.reserve(areas_.size());
  for (const auto& area : areas_) {
    if (databases_ && area->CarriesDatabase()) {
      runLocked(*area, sc);
    } else {
      runArea(*area, *sc.handle, sc, nullptr);
    }
  }
  if (databases_) collectDatabases(sc);
  later.Run();

  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start);
  LOG_DEBUG("Velmora metrics collection completed successfully in {}",
            utils::FormatDuration(total));
  if (collectionTooSlow(total)) {
    LOG_WARN("Metrics collection took longer than expected: {}", utils::FormatDuration(total));
  }
  if (!sc.cut.empty() || !sc.skipped.empty() || !sc.not_reached.empty()) {
    std::string reached;
    if (!sc.not_reached.empty()) reached = "; databases not reached: " + joined(sc.not_reached);
    LOG_WARN(
        "Metrics collection cut short by the scrape deadline after {}: areas cut: {}; "
        "areas skipped: {}{}",
        utils::FormatDuration(total), joined(sc.cut), joined(sc.skipped), reached);
  }
  if (self_.enabled) collectSelf(sink, sc.runs);
}

void VelmoraExporter::collectSelf(expo::SampleSink& sink, const std::vector<AreaRun>& runs) const {
  for (const AreaRun& r : runs) {
    if (r.off) continue;
    const std::string_view lv[] = {instance, uri, r.area->area, r.database};
    const expo::LabelValues values(lv, databases_ ? 4 : 3);
    durationMetric_.collect(sink, values, std::chrono::duration<double>(r.took).count());
    successMetric_.collect(sink, values, r.ok ? 1 : 0);
    if (r.dropped) droppedMetric_.collect(sink, values, static_cast<double>(*r.dropped));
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
  std::vector<std::unique_ptr<const areas::Declared>> collectors;
  std::vector<const areas::Declared*> added;
  for (const areas::UserCollector& uc : cfg.Options.Collectors) {
    collectors.push_back(areas::DeclareCollector(uc));
    added.push_back(collectors.back().get());
  }
  const areas::Declared* statements = nullptr;
  if (cfg.Options.Statements.enabled) {
    collectors.push_back(areas::DeclareStatements(cfg.Options.Statements));
    statements = collectors.back().get();
  }
  auto exp = std::make_shared<VelmoraExporter>(
      areas::AreaContext{*db, inst.Name, uri}, VelmoraExporter::Clock(), std::move(self),
      cfg.Options.ExtendedAreas, std::move(added), ChoiceOf(cfg.Options.PerDatabase), statements);
  exp->Keep(std::move(collectors));
  LOG_DEBUG("VelmoraExporter initialized successfully");
  return exp;
}

base::Status CheckCollectorStatements(const exporter::Config& cfg) {
  if (cfg.Options.Collectors.empty() || cfg.Instances.empty()) return {};
  auto db = velmora::DB::Open("velmora", cfg.Instances.front().Connection.BuildDSN());
  if (!db.ok()) return {};  // the exporter's own start reports it
  auto h = (*db)->WithDeadline(base::Deadline::After(kStartupPingTimeout));
  auto version = h->ServerVersion();
  if (!version.ok()) {
    LOG_DEBUG("Collectors' statements not checked at start-up: {}", version.error().message);
    return {};
  }
  const int64_t num = areas::VersionNumOf(*version);
  for (const areas::UserCollector& uc : cfg.Options.Collectors) {
    const areas::CollectorQuery* q = areas::QueryFor(uc, num);
    if (!q) continue;
    auto where = [&] {
      return fmt::format("collectors file {}: line {}: collector {}: ", uc.file, uc.line, uc.name);
    };
    auto described = h->Describe(q->sql);
    if (!described.ok()) {
      if (h->IsConnectionFailure(described.error())) return {};
      return base::Error(where() + described.error().message);
    }
    std::vector<std::string> names;
    for (const auto& c : *described) names.push_back(c.name);
    if (auto missing = areas::MissingColumns(uc, names); !missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      return base::Error(where() + "the statement returns no column " + list);
    }
  }
  return {};
}

// The result may be dereferenced only once ok() has been checked, so a load error is logged and
// ends here with null.
std::shared_ptr<expo::Collector> NewVelmoraExporter(const base::Result<exporter::Config>& loaded) {
  LOG_DEBUG("Creating new VelmoraExporter");
  if (!loaded.ok()) {
    LOG_ERROR("Failed to load config: {}", loaded.error().message);
    return nullptr;
  }
  return NewVelmoraExporterFromConfig(*loaded);
}

}  // namespace metrics
