// Reading and sending a table of rows over a row record: each row ties a column of the area's
// statement to the record member it is read into and, when the area sends it, to its family.
// The table drives the scan targets, the columns the fallback path reads one by one, the
// descriptors and the samples (one per family per record), so that a column is one row plus its
// place in the statement's text.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "areas/base_metrics.h"
#include "areas/row.h"
#include "expo/metric.h"
#include "gotext/utf8.h"
#include "velmora/db.h"

namespace areas {

// The scan targets of one row into `r`: its members for the columns `pick` accepts, in table
// order. A timestamp column is read as a nullable time and stored by Finish.
template <class R>
class RowScan {
 public:
  template <class Pick>
  RowScan(Table<R> table, R& r, Pick pick) : r_(r) {
    dests_.reserve(table.size());
    times_.reserve(table.size());  // the times' addresses are scan targets: no reallocation
    for (const Row<R>& c : table) {
      if (pick(c)) std::visit([&](auto m) { add(c, m); }, c.value);
    }
  }
  explicit RowScan(Table<R> table, R& r) : RowScan(table, r, [](const Row<R>&) { return true; }) {}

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
    const Row<R>* column;
    std::optional<Instant> R::*member;
    velmora::NullableTime read;
  };
  template <class T>
  void add(const Row<R>&, T R::*m) {
    dests_.push_back(&(r_.*m));
  }
  void add(const Row<R>& c, std::optional<Instant> R::*m) {
    times_.push_back(Time{&c, m, {}});
    dests_.push_back(&times_.back().read);
  }
  void add(const Row<R>&, const Source<R>&) {
    throw std::logic_error("a row of a record's columns has no source");
  }

  R& r_;
  std::vector<velmora::ScanDest> dests_;
  std::vector<Time> times_;
};

// The value a member sends: numbers as they are, a timestamp as whole Unix seconds (0 when
// unset). Text members are labels, never values.
template <class R>
double ValueOf(const R& r, const ValueFrom<R>& value) {
  struct Visit {
    const R& r;
    double operator()(int64_t R::*m) const { return static_cast<double>(r.*m); }
    double operator()(double R::*m) const { return r.*m; }
    double operator()(std::string R::*) const { return 0; }
    double operator()(std::optional<Instant> R::*m) const {
      return r.*m ? static_cast<double>((r.*m)->Unix()) : 0;
    }
    double operator()(const Source<R>&) const { return 0; }
  };
  return std::visit(Visit{r}, value);
}

template <class R>
using Families = std::vector<RowFamily<Row<R>>>;

// The descriptors of the table's sent columns, in table order; `own` are the record's labels. A
// row that names its labels must name the first few of them.
template <class R>
Families<R> NewFamilies(Table<R> table, const std::vector<std::string>& own) {
  return NewRowFamilies(table, [&](const Row<R>& c) {
    std::vector<std::string> named = OwnLabels(c);
    if (named.empty()) return own;
    if (named.size() > own.size() || !std::equal(named.begin(), named.end(), own.begin())) {
      throw std::logic_error(std::string("the labels of ") + c.family +
                             " are not the first of its record's");
    }
    return named;
  });
}

// Sends one record's samples, one per family in table order. `lv` holds the instance name, the
// uri label and the values of all the record's labels.
template <class R>
void Emit(expo::SampleSink& sink, const Families<R>& families, const R& r, expo::LabelValues all) {
  const bool valid =
      std::all_of(all.begin(), all.end(), [](std::string_view v) { return gotext::ValidUtf8(v); });
  // Neighbouring families with all the labels go out together, so that their label values are
  // looked up once; the order of the samples stays that of the table.
  boost::container::small_vector<expo::SampleSink::SharedValue, 32> shared;
  auto send_shared = [&] {
    if (!shared.empty()) sink.SendShared(all, {shared.data(), shared.size()});
    shared.clear();
  };
  for (const RowFamily<Row<R>>& f : families) {
    const double v = ValueOf(r, f.row->value);
    const size_t n = f.metric.labels.size();  // instance and uri included
    if (valid && n == all.size() && f.metric.takes(all.size())) {
      shared.push_back({&f.metric.desc, v});
      continue;
    }
    send_shared();
    const auto labels = all.first(std::min(n, all.size()));
    if (valid) {
      f.metric.collectValid(sink, labels, v);
    } else {
      f.metric.collect(sink, labels, v);
    }
  }
  send_shared();
}
template <class R>
void Emit(expo::SampleSink& sink, const Families<R>& families, const R& r,
          std::initializer_list<std::string_view> lv) {
  Emit(sink, families, r, expo::LabelValues(lv.begin(), lv.size()));
}

}  // namespace areas
