// One table per area for the families that are not one value per record member: a row names a
// family and where its samples come from in the scrape's record (a value, a count per name, a
// value per row of a collection, a text sent as a label). The table drives the descriptors and
// the samples, so that a family is one row here plus the statement that fills its member.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "areas/base_metrics.h"
#include "expo/metric.h"

namespace areas {

// Sends the samples of one family, counting them.
class Put {
 public:
  Put(expo::SampleSink& sink, const metrics::baseMetrics& metric, const std::string& instance,
      const std::string& uri, size_t& sent)
      : sink_(sink), metric_(metric), instance_(instance), uri_(uri), sent_(sent) {}

  // `own`: the values of the family's own labels, in order.
  void operator()(double value, std::initializer_list<std::string_view> own = {}) const {
    boost::container::small_vector<std::string_view, 8> lv{instance_, uri_};
    lv.insert(lv.end(), own.begin(), own.end());
    metric_.collect(sink_, expo::LabelValues(lv.data(), lv.size()), value);
    ++sent_;
  }

 private:
  expo::SampleSink& sink_;
  const metrics::baseMetrics& metric_;
  const std::string& instance_;
  const std::string& uri_;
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

// How a family's samples go out beside the row before it in the table.
enum class Order : uint8_t {
  kAfter,        // all of them after all of the row before
  kInterleaved,  // item by item with the row before: the same items, each item's samples together
};

// How the area's record goes out when the instance did not answer.
enum class Unanswered : uint8_t { kSkip, kSend };

template <class S>
struct Gauge {
  const char* family;
  const char* help;
  std::array<const char*, 3> labels;  // the family's own labels, after instance and uri
  Source<S> source;
  Order order = Order::kAfter;
  Unanswered unanswered = Unanswered::kSkip;
};

template <class S>
using GaugeTable = std::span<const Gauge<S>>;

// Whether every interleaved row walks the same items as the row before it. In a static_assert a
// mismatch does not compile.
template <class S, size_t N>
constexpr bool InterleavedAlike(const Gauge<S> (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i].order == Order::kInterleaved && table[i].source.each != table[i - 1].source.each) {
      return false;
    }
  }
  return true;
}

template <class S>
using Gauges = std::vector<RowFamily<Gauge<S>>>;

// The descriptors of the table, in table order.
template <class S>
Gauges<S> NewGauges(GaugeTable<S> table) {
  return NewRowFamilies(table, [](const Gauge<S>& g) {
    std::vector<std::string> own;
    for (const char* l : g.labels) {
      if (l) own.emplace_back(l);
    }
    return own;
  });
}

// Sends the record's samples in table order; returns how many were sent. `answered` false: the
// instance did not answer and only the rows marked Unanswered::kSend go out.
template <class S>
size_t SendGauges(expo::SampleSink& sink, const Gauges<S>& gauges, const S& s,
                  const std::string& instance, const std::string& uri, bool answered = true) {
  size_t sent = 0;
  for (size_t i = 0; i < gauges.size();) {
    size_t end = i + 1;
    while (end < gauges.size() && gauges[end].row->order == Order::kInterleaved) ++end;
    auto one = [&](const void* item) {
      for (size_t k = i; k < end; ++k) {
        const Gauge<S>& g = *gauges[k].row;
        if (answered || g.unanswered == Unanswered::kSend) {
          g.source.send(item, Put(sink, gauges[k].metric, instance, uri, sent));
        }
      }
    };
    gauges[i].row->source.each(s, one);
    i = end;
  }
  return sent;
}

}  // namespace areas
