// The one row type of an area's family tables. A row ties a family (name, help, own labels) to
// where its value comes from: a column of the area's statement read into a member of the row
// record (table.h sends one sample per record), or a source that walks the area's whole record
// (gauges.h). The same rows drive the scan targets, the fallback reads, the descriptors and the
// samples, and are what the family checks read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "areas/base_metrics.h"
#include "expo/metric.h"
#include "gotext/rfc3339.h"

namespace areas {

// A point in time as read from a timestamp column.
using Instant = gotext::Instant;

// How the fallback path reads a column. The columns read alone go group by group in the order
// below, each group in table order.
enum class Fallback : uint8_t {
  kBasic,      // by the fallback's first statement
  kAlone,      // by a statement of its own
  kAloneNext,  // the same, after the kAlone ones
  kAloneLast,  // the same, after the kAloneNext ones
  kNone,       // not read: the member keeps its default
};

// How a family's samples go out beside the row before it in the table.
enum class Order : uint8_t {
  kAfter,        // all of them after all of the row before
  kInterleaved,  // item by item with the row before: the same items, each item's samples together
};

// How the area's record goes out when the instance did not answer.
enum class Unanswered : uint8_t { kSkip, kSend };

// Sends the samples of one family, counting them; without a sink it only counts.
class Put {
 public:
  // `database`: the value of the family's `database` label, when it carries one.
  Put(expo::SampleSink* sink, const baseMetrics& metric, const std::string& instance,
      const std::string& uri, size_t& sent, const std::string* database = nullptr)
      : sink_(sink),
        metric_(metric),
        instance_(instance),
        uri_(uri),
        database_(database),
        sent_(sent) {}

  // `own`: the values of the family's own labels, in order.
  void operator()(double value, std::initializer_list<std::string_view> own = {}) const {
    ++sent_;
    if (!sink_) return;
    boost::container::small_vector<std::string_view, 8> lv{instance_, uri_};
    if (database_) lv.push_back(*database_);
    lv.insert(lv.end(), own.begin(), own.end());
    metric_.collect(*sink_, expo::LabelValues(lv.data(), lv.size()), value);
  }

 private:
  expo::SampleSink* sink_;
  const baseMetrics& metric_;
  const std::string& instance_;
  const std::string& uri_;
  const std::string* database_;
  size_t& sent_;
};

// A callable seen through a plain pointer: the items are walked without allocating.
class ItemFn {
 public:
  template <class F>
  ItemFn(F& f)  // NOLINT: built from the lambda at the call
      : ctx_(&f), call_([](void* c, const void* item) { (*static_cast<F*>(c))(item); }) {}
  void operator()(const void* item) const { call_(ctx_, item); }

 private:
  void* ctx_;
  void (*call_)(void*, const void*);
};

// Where a family's samples come from in a record S: the items it walks (the record itself, the
// entries of a map, the rows of a collection) and what one item sends.
template <class S>
struct Source {
  void (*each)(const S&, ItemFn);
  void (*send)(const void* item, const Put&);
};

// A row's value: a member of the row record, read from the row's column, or a source over the
// whole record.
template <class T>
using ValueFrom = std::variant<int64_t T::*, double T::*, std::string T::*,
                               std::optional<Instant> T::*, Source<T>>;

template <class T>
struct Row {
  const char* column = nullptr;  // as the statement names it, in the statement's order
  ValueFrom<T> value{};
  const char* family = nullptr;  // null: read, never sent
  const char* help = nullptr;
  Fallback fallback = Fallback::kBasic;
  // The family's own labels, after instance and uri. In a table of row records, empty means all
  // of the record's labels and a shorter list names their first few.
  std::array<const char*, 3> labels{};
  Order order = Order::kAfter;
  Unanswered unanswered = Unanswered::kSkip;
  // Statistics of the connected database alone (a whole-record area's): labelled by the
  // database, after `uri`, when the exporter reads every database.
  bool per_database = false;
};

template <class T>
using Table = std::span<const Row<T>>;

// The row's own labels as names.
template <class T>
std::vector<std::string> OwnLabels(const Row<T>& row) {
  std::vector<std::string> own;
  for (const char* l : row.labels) {
    if (l) own.emplace_back(l);
  }
  return own;
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};
template <auto M>
using Owner = typename MemberOf<decltype(M)>::Owner;

// A member's sample value; false when it sends none (an unset optional).
inline bool Number(int64_t v, double& out) {
  out = static_cast<double>(v);
  return true;
}
inline bool Number(double v, double& out) {
  out = v;
  return true;
}
inline bool Number(bool v, double& out) {
  out = v ? 1 : 0;
  return true;
}
template <class T>
bool Number(const std::optional<T>& v, double& out) {
  return v && Number(*v, out);
}

template <class S>
void Whole(const S& s, ItemFn f) {
  f(&s);
}

// The rows of a collection member: a sequence, or the values of a map in key order.
template <auto C>
void Rows(const Owner<C>& s, ItemFn f) {
  for (const auto& row : s.*C) {
    if constexpr (requires { row.second; }) {
      f(&row.second);
    } else {
      f(&row);
    }
  }
}

template <auto M>
void Entries(const Owner<M>& s, ItemFn f) {
  for (const auto& entry : s.*M) f(&entry);
}

}  // namespace detail

// One sample of the record's member M (a number, a flag as 1 or 0, an optional sent when set).
template <auto M>
inline constexpr Source<detail::Owner<M>> Value{
    &detail::Whole<detail::Owner<M>>, [](const void* item, const Put& put) {
      double v;
      if (detail::Number(static_cast<const detail::Owner<M>*>(item)->*M, v)) put(v);
    }};

// One sample of value 1 whose one own label is the record's text member M.
template <auto M>
inline constexpr Source<detail::Owner<M>> Labelled{
    &detail::Whole<detail::Owner<M>>, [](const void* item, const Put& put) {
      put(1, {static_cast<const detail::Owner<M>*>(item)->*M});
    }};

// One sample per entry of the record's map M of counts by name, the name as the one own label.
template <auto M>
inline constexpr Source<detail::Owner<M>> PerKey{
    &detail::Entries<M>, [](const void* item, const Put& put) {
      const auto& [name, count] = *static_cast<const std::pair<const std::string, int64_t>*>(item);
      put(static_cast<double>(count), {name});
    }};

// One sample per row of the record's collection C: the row's member V, labelled by its members L.
template <auto C, auto V, auto... L>
inline constexpr Source<detail::Owner<C>> PerRow{
    &detail::Rows<C>, [](const void* item, const Put& put) {
      const auto& row = *static_cast<const detail::Owner<V>*>(item);
      double v;
      if (detail::Number(row.*V, v)) put(v, {std::string_view(row.*L)...});
    }};

}  // namespace areas
