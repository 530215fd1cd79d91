// One table per area: each row ties a column of the area's statement to the record member it is
// read into and, when the area sends it, to its metric family. The table drives the scan
// targets, the columns the fallback path reads one by one, the descriptors and the samples, so
// that a column is one row here plus its place in the statement's text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "areas/base_metrics.h"
#include "base/result.h"
#include "collector/time_field.h"
#include "expo/metric.h"
#include "expo/names.h"
#include "gotext/utf8.h"
#include "model/instant.h"
#include "velmora/db.h"

namespace areas {

// How the fallback path reads a column. The columns read alone go group by group in the order
// below, each group in table order.
enum class Fallback : uint8_t {
  kBasic,      // by the fallback's first statement
  kAlone,      // by a statement of its own
  kAloneNext,  // the same, after the kAlone ones
  kAloneLast,  // the same, after the kAloneNext ones
  kNone,       // not read: the member keeps its default
};

template <class R>
using Member =
    std::variant<int64_t R::*, double R::*, std::string R::*, std::optional<model::Instant> R::*>;

template <class R>
struct Column {
  const char* column;  // as the statement names it, and in the statement's order
  Member<R> member;
  const char* family = nullptr;  // null: read, never sent
  const char* help = nullptr;
  Fallback fallback = Fallback::kBasic;
  int labels = -1;  // how many of the area's own labels the family carries, from the first; -1: all
};

template <class R>
using Table = std::span<const Column<R>>;

// The scan targets of one row into `r`: its members for the columns `pick` accepts, in table
// order. A timestamp column is read as a nullable time and stored by Finish.
template <class R>
class RowScan {
 public:
  template <class Pick>
  RowScan(Table<R> table, R& r, Pick pick) : r_(r) {
    dests_.reserve(table.size());
    times_.reserve(table.size());  // the times' addresses are scan targets: no reallocation
    for (const Column<R>& c : table) {
      if (pick(c)) std::visit([&](auto m) { add(c, m); }, c.member);
    }
  }
  explicit RowScan(Table<R> table, R& r)
      : RowScan(table, r, [](const Column<R>&) { return true; }) {}

  const std::vector<velmora::ScanDest>& dests() const { return dests_; }

  // Sets the timestamp members that hold a time; NULL or empty text leaves the member unset,
  // text that is no RFC 3339 time goes to `failed(column, error)` and leaves it unset too.
  template <class Failed>
  void Finish(Failed&& failed) {
    for (auto& t : times_) {
      if (t.read.value) {
        r_.*(t.member) = *t.read.value;
      } else if (t.read.unread) {
        failed(*t.column, *t.read.unread);
      }
    }
  }

 private:
  struct Time {
    const Column<R>* column;
    std::optional<model::Instant> R::*member;
    velmora::NullableTime read;
  };
  template <class T>
  void add(const Column<R>&, T R::*m) {
    dests_.push_back(&(r_.*m));
  }
  void add(const Column<R>& c, std::optional<model::Instant> R::*m) {
    times_.push_back(Time{&c, m, {}});
    dests_.push_back(&times_.back().read);
  }

  R& r_;
  std::vector<velmora::ScanDest> dests_;
  std::vector<Time> times_;
};

// The value a member sends: numbers as they are, a timestamp as whole Unix seconds (0 when
// unset). Text members are labels, never values.
template <class R>
double ValueOf(const R& r, const Member<R>& member) {
  struct Visit {
    const R& r;
    double operator()(int64_t R::*m) const { return static_cast<double>(r.*m); }
    double operator()(double R::*m) const { return r.*m; }
    double operator()(std::string R::*) const { return 0; }
    double operator()(std::optional<model::Instant> R::*m) const {
      return r.*m ? static_cast<double>((r.*m)->Unix()) : 0;
    }
  };
  return std::visit(Visit{r}, member);
}

template <class R>
using Families = std::vector<RowFamily<Column<R>>>;

// The descriptors of the table's sent columns, in table order; `own` are the area's own labels.
template <class R>
Families<R> NewFamilies(Table<R> table, const std::vector<std::string>& own) {
  return NewRowFamilies(table, [&](const Column<R>& c) {
    return c.labels < 0 ? own : std::vector<std::string>(own.begin(), own.begin() + c.labels);
  });
}

// Sends one record's samples, one per family in table order. `lv` holds the instance name, the
// uri label and the values of all the area's own labels.
template <class R>
void Emit(expo::SampleSink& sink, const Families<R>& families, const R& r,
          std::initializer_list<std::string_view> lv) {
  const expo::LabelValues all(lv.begin(), lv.size());
  const bool valid =
      std::all_of(all.begin(), all.end(), [](std::string_view v) { return gotext::ValidUtf8(v); });
  // Neighbouring families with all the labels go out together, so that their label values are
  // looked up once; the order of the samples stays that of the table.
  boost::container::small_vector<expo::SampleSink::SharedValue, 32> shared;
  auto send_shared = [&] {
    if (!shared.empty()) sink.SendShared(all, {shared.data(), shared.size()});
    shared.clear();
  };
  for (const RowFamily<Column<R>>& f : families) {
    const double v = ValueOf(r, f.row->member);
    if (valid && f.row->labels < 0 && f.metric.takes(all.size())) {
      shared.push_back({&f.metric.desc, v});
      continue;
    }
    send_shared();
    const auto labels = f.row->labels < 0 ? all : all.first(2 + static_cast<size_t>(f.row->labels));
    if (valid) {
      f.metric.collectValid(sink, labels, v);
    } else {
      f.metric.collect(sink, labels, v);
    }
  }
  send_shared();
}

}  // namespace areas
