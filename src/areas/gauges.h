// Sending a table of rows over an area's whole record: each row's source walks the record (the
// record itself, a count per name, a value per row of a collection, a text sent as a label) and
// sends one family's samples.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "areas/base_metrics.h"
#include "areas/row.h"
#include "expo/metric.h"

namespace areas {

template <class S>
const Source<S>& SourceOf(const Row<S>& row) {
  return std::get<Source<S>>(row.value);
}

// Whether every row has a source and every interleaved one walks the same items as the row
// before it.
template <class S>
constexpr bool GaugeTableSound(Table<S> table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (!std::holds_alternative<Source<S>>(table[i].value) || !table[i].family) return false;
    if (i > 0 && table[i].order == Order::kInterleaved &&
        std::get<Source<S>>(table[i].value).each != std::get<Source<S>>(table[i - 1].value).each) {
      return false;
    }
  }
  return true;
}

template <class S>
using Gauges = std::vector<RowFamily<Row<S>>>;

// The descriptors of the table, in table order; an unsound table is a fault of the code, found
// by the first test that builds the area.
// `labelled(row)`: whether the row's family carries `database` before its own labels (a row
// marked per_database, when the exporter reads every database).
template <class S, class Labelled>
Gauges<S> NewGauges(Table<S> table, Labelled labelled) {
  if (!GaugeTableSound(table)) throw std::logic_error("a family table that cannot be sent");
  return NewRowFamilies(table, [&](const Row<S>& g) {
    std::vector<std::string> own = OwnLabels(g);
    if (labelled(g)) own.insert(own.begin(), "database");
    return own;
  });
}
template <class S>
Gauges<S> NewGauges(Table<S> table) {
  return NewGauges(table, [](const Row<S>&) { return false; });
}

// Sends the record's samples in table order, or only counts them without a sink; returns how
// many. `answered` false: the instance did not answer and only the rows marked Unanswered::kSend
// go out.
// `database`: the value of the `database` label of the rows marked per_database (built with
// it by NewGauges); null when the exporter reads the connected database alone.
template <class S>
size_t SendGauges(expo::SampleSink* sink, const Gauges<S>& gauges, const S& s,
                  const std::string& instance, const std::string& uri, bool answered = true,
                  const std::string* database = nullptr) {
  size_t sent = 0;
  for (size_t i = 0; i < gauges.size();) {
    size_t end = i + 1;
    while (end < gauges.size() && gauges[end].row->order == Order::kInterleaved) ++end;
    auto one = [&](const void* item) {
      for (size_t k = i; k < end; ++k) {
        const Row<S>& g = *gauges[k].row;
        if (answered || g.unanswered == Unanswered::kSend) {
          SourceOf(g).send(item, Put(sink, gauges[k].metric, instance, uri, sent,
                                     g.per_database ? database : nullptr));
        }
      }
    };
    SourceOf(*gauges[i].row).each(s, one);
    i = end;
  }
  return sent;
}

}  // namespace areas
