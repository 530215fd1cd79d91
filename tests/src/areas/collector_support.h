// What the tests of users' collectors share: collectors built from a few lines, an exporter that
// runs them after the built-in areas with its health samples on, one scrape into a sink, and a
// cluster per major whose server logs every statement it runs.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "areas/collector.h"
#include "lib/velmora/server_log.h"
#include "metrics/velmora_exporter.h"
#include "rig/pg_cluster.h"
#include "src/areas/pg_stat_test_support.h"
#include "velmora/db.h"

namespace collector_test {

using areas::CollectorColumn;
using areas::UserCollector;
using areas_test::LogCapture;
using areas_test::VectorSink;
using Usage = CollectorColumn::Usage;
using namespace std::chrono_literals;

inline constexpr const char* kInstance = "coll-instance";
inline constexpr const char* kUri = "postgres:******//127.0.0.1:5432/postgres";
// application_name of the exporter's connections, so that psql can find them.
inline constexpr const char* kApp = "vx_collectors";

inline CollectorColumn Label(std::string column) {
  return {std::move(column), Usage::kLabel, "", ""};
}
inline CollectorColumn Gauge(std::string column, std::string family) {
  return {std::move(column), Usage::kGauge, std::move(family), "A gauge of the test's own."};
}
inline CollectorColumn Counter(std::string column, std::string family) {
  return {std::move(column), Usage::kCounter, std::move(family), "A counter of the test's own."};
}
inline CollectorColumn Info(std::string column, std::string family) {
  return {std::move(column), Usage::kInfo, std::move(family), "An info of the test's own."};
}
inline CollectorColumn Discard(std::string column) {
  return {std::move(column), Usage::kDiscard, "", ""};
}

// A collector of one statement for every server version.
inline UserCollector MakeCollector(std::string name, std::string sql,
                                   std::vector<CollectorColumn> columns) {
  UserCollector s;
  s.name = std::move(name);
  s.file = "/etc/velmora_exporter/collectors.yml";
  s.line = 1;
  s.queries = {{0, std::numeric_limits<int64_t>::max(), std::move(sql)}};
  s.columns = std::move(columns);
  return s;
}

// Collectors declared once for an exporter, outliving it.
struct Declared {
  std::vector<std::unique_ptr<const areas::Declared>> owned;
  std::vector<const areas::Declared*> added;

  void Add(UserCollector uc) {
    owned.push_back(areas::DeclareCollector(std::move(uc)));
    added.push_back(owned.back().get());
  }
};

inline std::string Dsn(const rig::PgCluster& c) {
  return c.Dsn("postgres") + " application_name=" + kApp;
}

// The exporter over `db` with its health samples, the collectors run after the built-in areas.
inline std::unique_ptr<metrics::VelmoraExporter> NewExporter(std::shared_ptr<velmora::DB> db,
                                                             const Declared& declared) {
  return std::make_unique<metrics::VelmoraExporter>(
      areas::AreaContext{std::move(db), kInstance, kUri}, metrics::VelmoraExporter::Clock(),
      metrics::SelfMetrics{true, "9.9.9", "abc123"}, false, declared.added);
}

class ScrapeSink : public VectorSink {
 public:
  explicit ScrapeSink(std::chrono::milliseconds within = 60s) {
    set_deadline(base::Deadline::After(within));
  }
};

inline std::unique_ptr<ScrapeSink> Scrape(metrics::VelmoraExporter& exp,
                                          std::chrono::milliseconds within = 60s) {
  auto sink = std::make_unique<ScrapeSink>(within);
  exp.Collect(*sink);
  return sink;
}

// The value of a health family's sample for `area`; none when there is no such sample.
inline std::optional<double> Health(const VectorSink& sink, const std::string& family,
                                    const std::string& area) {
  const auto* s = sink.Find(family, {area});
  if (!s) return std::nullopt;
  return s->value;
}

inline constexpr const char* kSuccess = "velmora_exporter_collector_success";
inline constexpr const char* kDuration = "velmora_exporter_collector_duration_seconds";
inline constexpr const char* kDropped = "velmora_exporter_collector_dropped_rows";

// Whether `area` has any health sample at all.
inline bool HasHealth(const VectorSink& sink, const std::string& area) {
  for (const char* family : {kSuccess, kDuration, kDropped}) {
    if (Health(sink, family, area)) return true;
  }
  return false;
}

// A sample as the tests compare them: family, label values after instance and uri, and the value
// in its shortest exact text (NaN equal to NaN).
using Got = std::tuple<std::string, std::vector<std::string>, std::string>;

inline std::string ValueText(double v) {
  return fmt::format("{}", v);
}

// The samples of the families whose names start with `prefix`, sorted.
inline std::vector<Got> SamplesOf(const VectorSink& sink, const std::string& prefix) {
  std::vector<Got> out;
  for (const auto& s : sink.samples) {
    if (s.desc->name.rfind(prefix, 0) != 0) continue;
    out.emplace_back(s.desc->name,
                     std::vector<std::string>(s.label_values.begin() + 2, s.label_values.end()),
                     ValueText(s.value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of the families sent.
inline std::set<std::string> FamiliesOf(const VectorSink& sink) {
  std::set<std::string> out;
  for (const auto& s : sink.samples) out.insert(s.desc->name);
  return out;
}

// A cluster per major, for the whole test program, whose server logs each statement it runs
// (StatementLog reads it).
inline rig::PgCluster& LoggedCluster(int major) {
  rig::PgOptions o;
  o.conf = {"autovacuum = off", "log_statement = 'all'"};
  return areas_test::KeptCluster("logged", major, velmora_test::LoggedOptions(std::move(o)));
}

// The name of a test of every major.
inline std::string MajorName(const testing::TestParamInfo<int>& p) {
  return "pg" + std::to_string(p.param);
}

// The statements the server logged running from the moment it is made on.
class StatementLog {
 public:
  explicit StatementLog(rig::PgCluster& c) : log_(c) {
    if (log_.Settle()) from_ = log_.Text().size();
  }

  // How many times a statement holding `marker` ran, once everything logged so far is in the
  // file.
  size_t Runs(const std::string& marker) { return log_.Settle() ? Logged(marker) : 0; }
  // Waits until everything logged so far is in the file.
  bool Settle() { return log_.Settle(); }
  // How many times a statement holding `marker` ran, as the file shows it now.
  size_t Logged(const std::string& marker) const {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t pos = std::min(from_, text.size()); pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + pos, end - pos);
      const bool ran = line.find("LOG:  execute ") != std::string_view::npos ||
                       line.find("LOG:  statement: ") != std::string_view::npos;
      n += ran && line.find(marker) != std::string_view::npos;
      pos = end + 1;
    }
    return n;
  }

 private:
  velmora_test::ServerLog log_;
  size_t from_ = 0;
};

// psql's condition that none of the exporter's sessions is inside a transaction.
inline std::string NoneInTransaction() {
  return std::string("SELECT count(*) = 0 FROM pg_stat_activity WHERE application_name = '") +
         kApp + "' AND (state LIKE 'idle in transaction%' OR xact_start IS NOT NULL)";
}

}  // namespace collector_test
