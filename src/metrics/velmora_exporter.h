// The per-instance exporter: one database handle, nine areas collected in a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "areas/area.h"
#include "areas/base_metrics.h"
#include "base/result.h"
#include "expo/metric.h"
#include "exporter/config.h"
#include "metrics/databases.h"

namespace metrics {

// A scrape longer than this is reported with a warning; nothing is cancelled.
inline constexpr std::chrono::seconds kSlowCollection{30};
// Strictly longer: a scrape of exactly kSlowCollection does not warn.
inline bool collectionTooSlow(std::chrono::nanoseconds total) {
  return total > kSlowCollection;
}

// How long the start-up check of the instance may take before the service goes on without it.
inline constexpr std::chrono::seconds kStartupPingTimeout{5};

// What the exporter reports about its own scrapes, when asked to (velmora_exporter_*).
struct SelfMetrics {
  bool enabled = false;
  std::string version;
  std::string revision;
};

// Describes nothing: its samples are checked only among themselves at gathering.
class VelmoraExporter : public expo::Collector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Builds the nine areas over `ctx`, the extended ones after them when asked to, then
  // `statements` when given, and then `added` (declared elsewhere, outliving the exporter). `clock`
  // times the scrape (the steady clock when empty). With `databases`, each scrape then reads the
  // per-table statistics of the databases chosen, one connection each, and those families carry a
  // `database` label.
  explicit VelmoraExporter(const areas::AreaContext& ctx, Clock clock = {}, SelfMetrics self = {},
                           bool extended_areas = false,
                           std::vector<const areas::Declared*> added = {},
                           std::optional<DatabaseChoice> databases = std::nullopt,
                           const areas::Declared* statements = nullptr);
  ~VelmoraExporter() override;
  VelmoraExporter(const VelmoraExporter&) = delete;
  VelmoraExporter& operator=(const VelmoraExporter&) = delete;

  // Keeps what `added` points to for as long as the exporter lives.
  void Keep(std::vector<std::unique_ptr<const areas::Declared>> declared) {
    for (auto& d : declared) kept_.push_back(std::move(d));
  }

  // One scrape: the areas run in order, each by the sink's deadline. Once the deadline has
  // passed, the area running is cut (as if its statement had failed) and the rest are skipped.
  // A split area's samples are sent while the next area's first statement is on the server,
  // always before that area's own; an area's time is its statements and rows, not the sending.
  // Then, when asked to, each chosen database in name order, within the same deadline.
  void Collect(expo::SampleSink& sink) override;

 private:
  struct AreaRun;
  struct Scrape;
  using AreaSet = std::vector<std::unique_ptr<const areas::Area>>;
  void runArea(const areas::Area& area, velmora::DB& on, Scrape& sc, const std::string* database);
  void runLocked(const areas::Area& area, Scrape& sc);
  void collectDatabases(Scrape& sc);
  std::shared_ptr<const AreaSet> areasOf(const std::string& name);
  void keepOnly(const std::vector<std::string>& names);
  void collectSelf(expo::SampleSink& sink, const std::vector<AreaRun>& runs) const;

  std::shared_ptr<velmora::DB> db;
  std::string instance;
  std::string uri;
  std::vector<std::unique_ptr<const areas::Area>> areas_;  // in the fixed order of a scrape
  // Reading every database: the choice, the areas whose copies read each database, and those
  // copies, per database chosen in the last scrape (their kept storage).
  std::vector<std::unique_ptr<const areas::Declared>> kept_;  // users' collectors
  std::unique_ptr<Databases> databases_;
  AreaSet each_database_;
  std::mutex copies_mu_;
  std::map<std::string, std::shared_ptr<const AreaSet>> copies_;
  bool listed_ = false;  // some scrape has listed the databases to read
  Clock clock_;
  SelfMetrics self_;
  areas::baseMetrics durationMetric_, successMetric_, droppedMetric_, buildInfoMetric_;
};

// Builds the exporter for the first configured instance from what LoadConfig gave. Returns null
// when the configuration could not be loaded or the driver refuses the connection string; an
// unreachable instance still yields an exporter.
std::shared_ptr<expo::Collector> NewVelmoraExporter(const base::Result<exporter::Config>& loaded);

// The steps of NewVelmoraExporter once the configuration is there.
std::shared_ptr<expo::Collector> NewVelmoraExporterFromConfig(const exporter::Config& cfg);

// With the instance up, each collector's statement for its server is described (parsed, not
// run): a statement the server refuses, or whose result lacks a declared column, is an error
// naming the collector's file and line. With the instance down nothing is checked here: each
// collector checks its result on first use.
base::Status CheckCollectorStatements(const exporter::Config& cfg);

}  // namespace metrics
