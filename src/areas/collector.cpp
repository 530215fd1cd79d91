#include "areas/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/base_metrics.h"
#include "areas/flow.h"
#include "gotext/numbers.h"
#include "gotext/utf8.h"
#include "logger/logger.h"
#include "velmora/values.h"

namespace areas {

namespace {

using Usage = CollectorColumn::Usage;

// The rows of one reading: label values and values flat, row after row.
struct CollectorRows {
  size_t rows = 0;
  std::vector<std::string> labels;  // rows x label columns (the info columns' texts after)
  std::vector<double> values;       // rows x value columns
  std::vector<uint8_t> present;     // whether each value is there (NULL sends none)
  size_t dropped = 0;               // rows left out: a repeated label set, a label not UTF-8

  void Clear() {
    rows = 0;
    labels.clear();
    values.clear();
    present.clear();
    dropped = 0;
  }
};

// A value column's family, or an info column's.
struct Family {
  size_t column;  // the collector's column
  bool info;
  baseMetrics metric;
};

// What every copy of a collector shares: its families and where its columns go.
struct Shape {
  std::vector<size_t> label_columns;  // the collector's label columns, in order
  std::vector<size_t> value_columns;  // gauge and counter columns, in order
  std::vector<size_t> info_columns;
  std::vector<Family> families;  // value families in value-column order, then the infos
  bool labelled = false;         // `database` after uri
};

std::shared_ptr<const Shape> NewShape(const UserCollector& uc) {
  auto shape = std::make_shared<Shape>();
  shape->labelled = uc.scope == Scope::kEachDatabase;
  std::vector<std::string> labels;
  if (shape->labelled) labels.emplace_back("database");
  for (size_t i = 0; i < uc.columns.size(); ++i) {
    switch (uc.columns[i].usage) {
      case Usage::kLabel:
        shape->label_columns.push_back(i);
        labels.push_back(uc.columns[i].column);
        break;
      case Usage::kGauge:
      case Usage::kCounter:
        shape->value_columns.push_back(i);
        break;
      case Usage::kInfo:
        shape->info_columns.push_back(i);
        break;
      case Usage::kDiscard:
        break;
    }
  }
  for (size_t i : shape->value_columns) {
    const CollectorColumn& c = uc.columns[i];
    const auto type =
        c.usage == Usage::kCounter ? expo::MetricType::kCounter : expo::MetricType::kGauge;
    shape->families.push_back({i, false, baseMetrics::New(c.name, c.help, labels, type)});
  }
  for (size_t i : shape->info_columns) {
    const CollectorColumn& c = uc.columns[i];
    std::vector<std::string> with = labels;
    with.push_back(c.column);
    shape->families.push_back({i, true, baseMetrics::New(c.name, c.help, with)});
  }
  return shape;
}

// How rows read to their end ended: the error that stopped them, else what closing met.
base::Status Ended(velmora::Rows& rows) {
  base::Status st = rows.Err();
  if (auto closed = rows.CloseWithStatus(); st.ok()) st = std::move(closed);
  return st;
}

// Runs a statement that returns no rows.
base::Status Exec(velmora::DB& db, std::string_view sql) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return std::move(rows).error();
  return rows->CloseWithStatus();
}

bool NumberType(uint32_t oid) {
  namespace o = velmora::oid;
  return oid == o::kInt2 || oid == o::kInt4 || oid == o::kInt8 || oid == o::kOid ||
         oid == o::kFloat4 || oid == o::kFloat8 || oid == o::kNumeric || oid == o::kBool;
}

// A number column's value as the driver gives it in text: the server's own text for numeric and
// oid ("NaN", "Infinity"), the driver's for the integers, the floats ("+Inf" for an infinity) and
// bool. A numeric beyond a double's range reads as the signed infinity, one too small as zero.
std::optional<double> NumberOf(std::string_view text, uint32_t oid) {
  if (oid == velmora::oid::kBool) {
    if (text == "t" || text == "true") return 1;
    if (text == "f" || text == "false") return 0;
    return std::nullopt;
  }
  double v = 0;
  const gotext::NumError e = gotext::ParseFloat64(text, &v);
  if (e != gotext::NumError::kNone && e != gotext::NumError::kRange) return std::nullopt;
  if (oid == velmora::oid::kFloat4 && std::isfinite(v)) {
    // Widened to a double, a float4 shows digits the server never wrote: its shortest form is
    // what the server writes and anyone reading the statement sees.
    char buf[32];
    const auto shortest = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    if (shortest.ec == std::errc()) (void)std::from_chars(buf, shortest.ptr, v);
  }
  return v;
}

// The label sets of the rows kept, by hash: open addressing over the rows' places, never more
// than half full, so that a row is compared only with kept rows of the same hash.
class LabelSets {
 public:
  // Whether a kept row has the label set of the new row `row` (hash `hash`), as `same(kept)`
  // tells; otherwise the new row is noted.
  template <class Same>
  bool Repeated(uint64_t hash, uint32_t row, Same same) {
    if (2 * (hashes_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        slots_[i] = row + 1;
        if (hashes_.size() <= row) hashes_.resize(row + 1);
        hashes_[row] = hash;
        return false;
      }
      if (hashes_[s - 1] == hash && same(s - 1)) return true;
    }
  }

 private:
  void Grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, 2 * old.size()), 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t s : old) {
      if (s == 0) continue;
      size_t i = hashes_[s - 1] & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<uint32_t> slots_;   // 1 + a kept row's place, 0 for none
  std::vector<uint64_t> hashes_;  // by kept row
};

class Collector;

class DeclaredCollector final : public Declared {
 public:
  explicit DeclaredCollector(UserCollector uc)
      : uc_(std::move(uc)),
        start_(fmt::format("Collecting collector {} metrics", uc_.name)),
        end_(fmt::format("Collector {} metrics collection completed in {{}}", uc_.name)),
        settings_{uc_.name.c_str(), fmt::runtime(start_), fmt::runtime(end_), uc_.scope,
                  uc_.min_interval, uc_.timeout,          uc_.max_series} {}

  const Settings& settings() const override { return settings_; }
  std::unique_ptr<const Area> New(const AreaContext& ctx) const override;
  std::vector<expo::DescPtr> Describe() const override {
    std::vector<expo::DescPtr> out;
    for (const Family& f : NewShape(uc_)->families) out.push_back(f.metric.desc);
    return out;
  }
  std::vector<Columns> StatementColumns() const override { return {}; }
  bool ReadsByPosition() const override { return false; }
  std::vector<Column> Rows() const override { return {}; }

  const UserCollector& uc() const { return uc_; }

 private:
  const UserCollector uc_;
  const std::string start_, end_;
  const Settings settings_;
};

class Collector final : public Flow<CollectorRows> {
 public:
  Collector(const DeclaredCollector& d, const AreaContext& ctx, std::shared_ptr<const Shape> shape)
      : Flow(ctx),
        d_(d),
        uc_(d.uc()),
        shape_(std::move(shape)),
        label_value_(per_database ? database : (ctx.db ? ctx.db->Database() : std::string())) {}

  const Settings& settings() const override { return d_.settings(); }
  bool SendsLater() const override { return false; }
  bool CarriesDatabase() const override { return shape_->labelled; }
  std::unique_ptr<const Area> ForDatabase(const std::string& name) const override {
    return std::make_unique<Collector>(d_, AreaContext{db, instance, uri, name}, shape_);
  }

 private:
  Outcome ReadInto(velmora::DB& run, CollectorRows& s) const override {
    // One connection for the transaction; the handle's own when the exporter pinned it already.
    auto pin = run.Pinned();
    auto version = pin->ServerVersion();
    if (!version.ok()) {
      LOG_DEBUG("Collector {}: no connection: {}", uc_.name, version.error().message);
      return {false, Outcome::Send::kNothing};
    }
    const CollectorQuery* query = QueryFor(uc_, VersionNumOf(*version));
    if (!query) {
      LOG_DEBUG("Collector {}: no statement for server version {}", uc_.name, *version);
      return {true, Outcome::Send::kNothing, true};
    }
    if (auto st = Exec(*pin, "BEGIN READ ONLY"); !st.ok()) {
      LOG_DEBUG("Collector {}: failed to begin: {}", uc_.name, st.error().message);
      return {false, Outcome::Send::kNothing};
    }
    Outcome o = readIn(*pin, *query, s);
    // Whatever the statement did is undone; a session that cannot say so is not reused.
    if (!Exec(*pin, "ROLLBACK").ok()) pin->DiscardPinned();
    return o;
  }

  Outcome readIn(velmora::DB& pin, const CollectorQuery& query, CollectorRows& s) const {
    if (!uc_.predicate.empty()) {
      bool on = false;
      auto rows = pin.QueryExtended(uc_.predicate);
      if (!rows.ok()) {
        LOG_DEBUG("Collector {}: predicate failed: {}", uc_.name, rows.error().message);
        return {false, Outcome::Send::kNothing};
      }
      if (rows->Next()) {
        if (auto st = rows->Scan(&on); !st.ok()) on = false;
      }
      if (auto st = Ended(*rows); !st.ok()) {
        LOG_DEBUG("Collector {}: predicate failed: {}", uc_.name, st.error().message);
        return {false, Outcome::Send::kNothing};
      }
      if (!on) {
        LOG_DEBUG("Collector {}: switched off by its predicate", uc_.name);
        return {true, Outcome::Send::kNothing, true};
      }
    }
    auto rows = pin.QueryExtended(query.sql);
    if (!rows.ok()) {
      LOG_DEBUG("Collector {}: statement failed: {}", uc_.name, rows.error().message);
      return {false, Outcome::Send::kNothing};
    }
    // Where each of the collector's columns is in the result.
    const std::vector<std::string>& names = rows->Columns();
    if (auto missing = MissingColumns(uc_, names); !missing.empty()) {
      tellMissing(missing);
      rows->Close();
      return {false, Outcome::Send::kNothing};
    }
    std::vector<size_t> at(uc_.columns.size());
    for (size_t i = 0; i < uc_.columns.size(); ++i) {
      at[i] = static_cast<size_t>(std::find(names.begin(), names.end(), uc_.columns[i].column) -
                                  names.begin());
    }
    const std::vector<uint32_t> types = rows->ColumnTypes();
    std::vector<uint8_t> readable(uc_.columns.size(), 1);
    for (size_t i : shape_->value_columns) {
      if (!NumberType(types[at[i]])) {
        readable[i] = 0;
        LOG_DEBUG("Collector {}: column {} is of type {}, not a number: it sends no samples",
                  uc_.name, uc_.columns[i].column, types[at[i]]);
      }
    }
    std::vector<std::optional<std::string>> cells(names.size());
    std::vector<velmora::ScanDest> dests;
    for (auto& c : cells) dests.emplace_back(&c);
    // Label sets seen, by hash, each with the row that has it: a row is compared with the rows
    // kept under the same hash only, and no key text is stored.
    LabelSets seen;
    std::string key;
    const size_t stride = shape_->label_columns.size() + shape_->info_columns.size();
    const size_t nl = shape_->label_columns.size();
    while (rows->Next()) {
      if (auto st = rows->ScanInto(dests); !st.ok()) {
        LOG_DEBUG("Collector {}: unreadable row: {}", uc_.name, st.error().message);
        ++s.dropped;
        continue;
      }
      key.clear();
      bool valid = true;
      for (size_t i : shape_->label_columns) {
        const std::string& v = cells[at[i]] ? *cells[at[i]] : std::string();
        valid = valid && gotext::ValidUtf8(v);
        key.append(v).append(1, '\xff');  // no UTF-8 text holds this byte
      }
      for (size_t i : shape_->info_columns) {
        valid = valid && (!cells[at[i]] || gotext::ValidUtf8(*cells[at[i]]));
      }
      // The first row of a label set wins: no scrape fails for a collector's duplicates.
      if (!valid) {
        ++s.dropped;
        continue;
      }
      const uint64_t hash = std::hash<std::string_view>{}(key);
      const bool repeated = seen.Repeated(hash, static_cast<uint32_t>(s.rows), [&](uint32_t kept) {
        for (size_t k = 0; k < nl; ++k) {
          const auto& cell = cells[at[shape_->label_columns[k]]];
          if (s.labels[kept * stride + k] != (cell ? std::string_view(*cell) : "")) {
            return false;
          }
        }
        return true;
      });
      if (repeated) {
        ++s.dropped;
        continue;
      }
      for (size_t i : shape_->label_columns) {
        s.labels.push_back(cells[at[i]] ? std::move(*cells[at[i]]) : std::string());
      }
      for (size_t i : shape_->info_columns) {
        s.labels.push_back(cells[at[i]] ? std::move(*cells[at[i]]) : std::string());
      }
      for (size_t i : shape_->value_columns) {
        std::optional<double> v;
        if (readable[i] && cells[at[i]]) v = NumberOf(*cells[at[i]], types[at[i]]);
        s.values.push_back(v ? *v : 0);
        s.present.push_back(v ? 1 : 0);
      }
      ++s.rows;
    }
    if (auto st = Ended(*rows); !st.ok()) {
      LOG_DEBUG("Collector {}: rows ended in an error: {}", uc_.name, st.error().message);
      return {false, Outcome::Send::kNothing};
    }
    return {};
  }

  // Once per collector copy: a statement that lacks a declared column is the file's fault.
  void tellMissing(const std::vector<std::string>& missing) const {
    std::lock_guard lock(mu_);
    if (told_missing_) return;
    told_missing_ = true;
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    LOG_ERROR("collectors file {}: line {}: collector {}: the statement returns no column {}",
              uc_.file, uc_.line, uc_.name, list);
  }

  size_t Count(const CollectorRows& s) const override {
    size_t n = 0;
    for (uint8_t p : s.present) n += p;
    return n + s.rows * shape_->info_columns.size();
  }

  size_t Send(expo::SampleSink& sink, const CollectorRows& s, bool answered) const override {
    if (!answered) return 0;
    const size_t nl = shape_->label_columns.size(), ni = shape_->info_columns.size();
    const size_t nv = shape_->value_columns.size();
    // The labels of every sample were found valid when the rows were read (the instance's and the
    // uri's are the exporter's own): a row's values go out together, their labels looked up once.
    const bool valid =
        gotext::ValidUtf8(instance) && gotext::ValidUtf8(uri) && gotext::ValidUtf8(label_value_);
    std::vector<std::string_view> lv;
    std::vector<expo::SampleSink::SharedValue> shared;
    shared.reserve(nv);
    size_t n = 0;
    for (size_t r = 0; r < s.rows; ++r) {
      lv.assign({instance, uri});
      if (shape_->labelled) lv.push_back(label_value_);
      for (size_t k = 0; k < nl; ++k) lv.push_back(s.labels[r * (nl + ni) + k]);
      const size_t base = lv.size();
      const expo::LabelValues row(lv.data(), base);
      shared.clear();
      for (size_t k = 0; k < nv; ++k) {
        if (!s.present[r * nv + k]) continue;
        if (valid) {
          shared.push_back({&shape_->families[k].metric.desc, s.values[r * nv + k]});
        } else {
          shape_->families[k].metric.collect(sink, row, s.values[r * nv + k]);
        }
        ++n;
      }
      if (!shared.empty()) sink.SendShared(row, shared);
      for (size_t k = 0; k < ni; ++k) {
        lv.resize(base);
        lv.push_back(s.labels[r * (nl + ni) + nl + k]);
        const expo::LabelValues info(lv.data(), lv.size());
        const baseMetrics& m = shape_->families[nv + k].metric;
        if (valid) {
          m.collectValid(sink, info, 1);
        } else {
          m.collect(sink, info, 1);
        }
        ++n;
      }
    }
    return n;
  }

  std::optional<size_t> Dropped(const CollectorRows& s) const override { return s.dropped; }

  const DeclaredCollector& d_;
  const UserCollector& uc_;
  const std::shared_ptr<const Shape> shape_;
  const std::string label_value_;  // of `database`, under each_database
  mutable std::mutex mu_;
  mutable bool told_missing_ = false;
};

std::unique_ptr<const Area> DeclaredCollector::New(const AreaContext& ctx) const {
  return std::make_unique<Collector>(*this, ctx, NewShape(uc_));
}

}  // namespace

std::unique_ptr<const Declared> DeclareCollector(UserCollector uc) {
  return std::make_unique<DeclaredCollector>(std::move(uc));
}

int64_t VersionNumOf(std::string_view v) {
  int64_t parts[3] = {0, 0, 0};
  size_t n = 0, i = 0;
  while (n < 3 && i < v.size() && v[i] >= '0' && v[i] <= '9') {
    int64_t x = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && x < 100000) x = x * 10 + (v[i++] - '0');
    parts[n++] = x;
    if (i < v.size() && v[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  if (n == 0) return 0;
  // From 10 on the second number is the minor release; before, the third.
  if (parts[0] >= 10) return parts[0] * 10000 + parts[1];
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

const CollectorQuery* QueryFor(const UserCollector& uc, int64_t version_num) {
  for (const CollectorQuery& q : uc.queries) {
    if (version_num >= q.min_version && version_num < q.max_version) return &q;
  }
  return nullptr;
}

std::vector<std::string> MissingColumns(const UserCollector& uc,
                                        const std::vector<std::string>& result_columns) {
  std::vector<std::string> out;
  for (const CollectorColumn& c : uc.columns) {
    if (std::find(result_columns.begin(), result_columns.end(), c.column) == result_columns.end()) {
      out.push_back(c.column);
    }
  }
  return out;
}

}  // namespace areas
