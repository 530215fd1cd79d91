// What the area tests read of an area's declaration instead of repeating it: its families in the
// order it sends them, and where a column stands in the statement that reads every row.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "areas/area.h"
#include "expo/metric.h"
#include "src/areas/pg_stat_test_support.h"

namespace areas_test {

// The names of every family the area can send, in table order.
inline std::vector<std::string> FamilyNames(const areas::Declared& d) {
  std::vector<std::string> out;
  for (const expo::DescPtr& desc : d.Describe()) out.push_back(desc->name);
  return out;
}

// The families of the samples in the order they were sent, each run of one family's samples once.
inline std::vector<std::string> SentFamilies(const VectorSink& sink) {
  std::vector<std::string> out;
  for (const auto& s : sink.samples) {
    if (out.empty() || out.back() != s.desc->name) out.push_back(s.desc->name);
  }
  return out;
}

// Where `name` stands in `names`; throws when it is not there, which fails the test.
inline size_t IndexOf(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw std::out_of_range("no " + std::string(name) + " in the list");
  return static_cast<size_t>(it - names.begin());
}

// Where `column` stands among the columns of the area's first statement that reads every row,
// counted from `first` (a test's list of a record's values may leave out the names before it).
inline size_t ColumnIndex(const areas::Declared& d, std::string_view column,
                          std::string_view first = {}) {
  for (const auto& c : d.StatementColumns()) {
    if (c.statement.basic) continue;
    const size_t from = first.empty() ? 0 : IndexOf(c.columns, first);
    const size_t at = IndexOf(c.columns, column);
    if (at < from)
      throw std::out_of_range(std::string(column) + " is before " + std::string(first));
    return at - from;
  }
  throw std::out_of_range(std::string(d.settings().area) + " has no statement reading every row");
}

}  // namespace areas_test
