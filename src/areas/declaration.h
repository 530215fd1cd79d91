// An area declared as data, and the one engine that runs every declared area.
//
// A declaration holds the area's settings (area.h), its statements as one read function that
// fills the area's record S, the families of the whole record (rows over S, sent first) and,
// for an area with one record R per row of a view, the families of each row record (rows over R,
// whose columns are also the scan targets), the record's labels and how to walk them. The engine
// builds the descriptors from the rows and sends the samples; keeping a result for
// `min_interval`, capping the series and recycling the record's storage are the flow's
// (flow.h), which a user's collector shares.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "areas/area.h"
#include "areas/flow.h"
#include "areas/gauges.h"
#include "areas/row.h"
#include "areas/table.h"
#include "logger/logger.h"

namespace areas {

// The read function of an area whose `Scrape` absorbs its failures into the record: what it read
// is sent, and the area delivered when nothing failed.
template <auto Scrape, class S, class State>
Outcome Absorbing(velmora::DB& db, S& s, const State&) {
  auto [read, err] = Scrape(db);
  s = std::move(read);
  return {err.ok()};
}

// The read function of an area whose `Scrape` never fails (what it cannot read shows as missing
// rows or zeros); one that takes the record's storage is given it back to fill.
template <auto Scrape, class S, class State>
Outcome Delivering(velmora::DB& db, S& s, const State&) {
  if constexpr (requires { Scrape(db, std::move(s)); }) {
    s = Scrape(db, std::move(s));
  } else {
    s = Scrape(db);
  }
  return {};
}

// The read function of an area of one row: `Sql` read through the table `Rows`, its columns in
// the table's order. A failed statement sends nothing.
template <auto& Rows, const std::string_view& Sql, class R, class State>
Outcome OneRow(velmora::DB& db, R& r, const State&) {
  RowScan<R> scan(Rows, r);
  if (auto st = db.QueryRowInto(Sql, {}, scan.dests()); !st.ok()) {
    LOG_DEBUG("Failed to read {}: {}", Sql, st.error().message);
    return {false, Outcome::Send::kNothing};
  }
  scan.Finish([](const Row<R>& row, const base::Error& e) {
    LOG_DEBUG("Failed to parse {}: {}", row.column, e.message);
  });
  return {};
}

// An area without per-row records, or without state of its own.
struct None {
  friend bool operator==(const None&, const None&) = default;
};

// One label of a row record: its name and the member holding its value.
template <class R>
struct RecordLabel {
  const char* name = nullptr;
  const std::string R::*member = nullptr;
};

template <class S, class R = None, class State = None>
struct Declaration {
  Settings area;
  // Runs the statements into `s` (empty, or cleared storage of an earlier scrape). `state` lives
  // as long as the built area (facts probed once); it is shared by concurrent scrapes.
  Outcome (*read)(velmora::DB& db, S& s, const State& state) = nullptr;
  Table<S> families{};  // of the whole record, sent first
  Table<R> rows{};      // of each row record, in the statement's column order
  std::array<RecordLabel<R>, 3> labels{};
  void (*records)(const S&, ItemFn) = nullptr;  // walks the row records
  // The area's own line once its samples are sent (or, when they go later, are ready), with how
  // many there are; may be null.
  void (*sent)(const S&, size_t samples) = nullptr;
  // Whether the samples may go while the next area's first statement is on the server.
  bool later = false;
  // The statements whose SELECT list is `rows`' columns.
  std::span<const Statement> statements{};
};

namespace detail {

template <class R>
std::vector<std::string> LabelNames(const std::array<RecordLabel<R>, 3>& labels) {
  std::vector<std::string> out;
  for (const RecordLabel<R>& l : labels) {
    if (l.name) out.emplace_back(l.name);
  }
  return out;
}

// The descriptors of an area's families, shared by its copies over other databases.
template <class S, class R>
struct Shape {
  Gauges<S> gauges;
  Families<R> families;
  bool labelled;  // some family carries `database`
};

template <class S, class R, class State>
std::shared_ptr<const Shape<S, R>> NewShape(const Declaration<S, R, State>& d, bool per_database) {
  auto gauges =
      NewGauges(d.families, [&](const Row<S>& g) { return per_database && g.per_database; });
  std::vector<std::string> own = LabelNames(d.labels);
  const bool records = per_database && d.area.scope == Scope::kEachDatabase;
  if (records) own.insert(own.begin(), "database");
  bool labelled = records && !d.rows.empty();
  for (const Row<S>& g : d.families) labelled = labelled || (per_database && g.per_database);
  return std::make_shared<const Shape<S, R>>(
      Shape<S, R>{std::move(gauges), NewFamilies(d.rows, own), labelled});
}

template <class S, class R, class State>
class Engine final : public Flow<S> {
  using Flow<S>::per_database;
  using Flow<S>::database;
  using Flow<S>::instance;
  using Flow<S>::uri;

 public:
  Engine(const Declaration<S, R, State>& d, const AreaContext& ctx)
      : Engine(d, ctx, NewShape(d, ctx.database.has_value())) {}
  Engine(const Declaration<S, R, State>& d, const AreaContext& ctx,
         std::shared_ptr<const Shape<S, R>> shape)
      : Flow<S>(ctx),
        d_(d),
        shape_(std::move(shape)),
        gauges_(shape_->gauges),
        families_(shape_->families),
        records_labelled_(per_database && d.area.scope == Scope::kEachDatabase) {}

  const Settings& settings() const override { return d_.area; }
  bool SendsLater() const override { return d_.later; }
  bool CarriesDatabase() const override { return shape_->labelled; }

  std::unique_ptr<const Area> ForDatabase(const std::string& name) const override {
    if (!per_database) throw std::logic_error("an area read over other databases needs one");
    return std::make_unique<Engine>(d_, AreaContext{this->db, instance, uri, name}, shape_);
  }

 private:
  Outcome ReadInto(velmora::DB& run, S& s) const override { return d_.read(run, s, state_); }
  bool Tells() const override { return d_.sent != nullptr; }
  void Told(const S& s, size_t samples) const override {
    if (d_.sent) d_.sent(s, samples);
  }

  const std::string* databaseLabel() const { return per_database ? &database : nullptr; }

  size_t Count(const S& s) const override {
    size_t n = SendGauges<S>(nullptr, gauges_, s, instance, uri, true, databaseLabel());
    if (d_.records && !families_.empty()) {
      auto one = [&](const void*) { n += families_.size(); };
      d_.records(s, one);
    }
    return n;
  }

  size_t Send(expo::SampleSink& sink, const S& s, bool answered) const override {
    size_t n = SendGauges<S>(&sink, gauges_, s, instance, uri, answered, databaseLabel());
    if (!answered || !d_.records) return n;
    auto one = [&](const void* item) {
      const R& r = *static_cast<const R*>(item);
      std::array<std::string_view, 6> lv{instance, uri};
      size_t k = 2;
      if (records_labelled_) lv[k++] = database;
      for (const RecordLabel<R>& l : d_.labels) {
        if (l.member) lv[k++] = r.*l.member;
      }
      Emit(sink, families_, r, expo::LabelValues(lv.data(), k));
      n += families_.size();
    };
    d_.records(s, one);
    return n;
  }

  const Declaration<S, R, State>& d_;
  const std::shared_ptr<const Shape<S, R>> shape_;
  const Gauges<S>& gauges_;
  const Families<R>& families_;
  const bool records_labelled_;  // the row records' samples carry `database`
  const State state_{};
};

// What a row record's member holds.
template <class R>
Declared::Column::Kind KindOf(const ValueFrom<R>& value) {
  using K = Declared::Column::Kind;
  struct Visit {
    K operator()(int64_t R::*) const { return K::kInteger; }
    K operator()(double R::*) const { return K::kFloat; }
    K operator()(std::string R::*) const { return K::kText; }
    K operator()(std::optional<Instant> R::*) const { return K::kTime; }
    K operator()(const Source<R>&) const {
      throw std::logic_error("a row of a record's columns has no source");
    }
  };
  return std::visit(Visit{}, value);
}

}  // namespace detail

template <class S, class R, class State>
class DeclaredArea final : public Declared {
 public:
  explicit DeclaredArea(const Declaration<S, R, State>& d) : d_(d) {}
  const Settings& settings() const override { return d_.area; }
  std::unique_ptr<const Area> New(const AreaContext& ctx) const override {
    return std::make_unique<detail::Engine<S, R, State>>(d_, ctx);
  }
  std::vector<expo::DescPtr> Describe() const override {
    std::vector<expo::DescPtr> out;
    for (const auto& g : NewGauges(d_.families)) out.push_back(g.metric.desc);
    for (const auto& f : NewFamilies(d_.rows, detail::LabelNames(d_.labels))) {
      out.push_back(f.metric.desc);
    }
    return out;
  }
  bool ReadsByPosition() const override { return !d_.rows.empty(); }
  std::vector<Columns> StatementColumns() const override {
    std::vector<Columns> out;
    for (const Statement& st : d_.statements) {
      Columns c{st, {}};
      for (const Row<R>& row : d_.rows) {
        if (!st.basic || row.fallback == Fallback::kBasic) c.columns.emplace_back(row.column);
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<Column> Rows() const override {
    std::vector<Column> out;
    for (const Row<R>& row : d_.rows) {
      out.push_back({row.column, row.family ? row.family : "", detail::KindOf(row.value)});
    }
    return out;
  }

 private:
  const Declaration<S, R, State>& d_;
};

// The declaration `D` as the exporter's list holds it.
template <const auto& D>
const Declared& Declare() {
  static const DeclaredArea d(D);
  return d;
}

}  // namespace areas
