// What the area tests read of an area's declaration instead of repeating it: its families in the
// order it sends them, its row columns, what psql shows of them and what a record holds, and
// views of the test's own over them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "areas/area.h"
#include "areas/declaration.h"
#include "areas/row.h"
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

using Column = areas::Declared::Column;
using Kind = Column::Kind;

// Where `column` stands among the area's row columns, which is its place in the statement that
// reads every row; throws when it is not there.
inline size_t ColumnIndex(const areas::Declared& d, std::string_view column) {
  std::vector<std::string> names;
  for (const Column& c : d.Rows()) names.push_back(c.name);
  return IndexOf(names, column);
}

// The name the system view gives a column: the areas read the view's relname as tablename.
inline std::string ViewName(const Column& c) {
  return c.name == "tablename" ? "relname" : c.name;
}

// The area's row columns as psql shows what the area reads of them, for "SELECT <this> FROM":
// a number as COALESCE(c, 0), a time as its whole Unix seconds ('' when NULL), text as it is.
inline std::string PsqlColumns(const areas::Declared& d) {
  std::string out;
  for (const Column& c : d.Rows()) {
    if (!out.empty()) out += ", ";
    const std::string v = ViewName(c);
    switch (c.kind) {
      case Kind::kInteger:
      case Kind::kFloat:
        out += "COALESCE(" + v + ", 0)";
        break;
      case Kind::kTime:
        out += "COALESCE(floor(extract(epoch FROM " + v + "))::bigint::text, '')";
        break;
      case Kind::kText:
        out += v;
        break;
    }
  }
  return out;
}

// A record through its area's table, each member as PsqlColumns shows its column: numbers as
// printed, text as it is, a time as its Unix seconds ('' when unset).
template <class S, class R, class State>
std::vector<std::string> Texts(const areas::Declaration<S, R, State>& d, const R& r) {
  struct Visit {
    const R& r;
    std::string operator()(int64_t R::*m) const { return std::to_string(r.*m); }
    std::string operator()(double R::*m) const { return fmt::format("{}", r.*m); }
    std::string operator()(std::string R::*m) const { return r.*m; }
    std::string operator()(std::optional<areas::Instant> R::*m) const {
      return r.*m ? std::to_string((r.*m)->Unix()) : std::string();
    }
    std::string operator()(const areas::Source<R>&) const {
      throw std::logic_error("a row of a record's columns has no source");
    }
  };
  std::vector<std::string> out;
  for (const areas::Row<R>& row : d.rows) out.push_back(std::visit(Visit{r}, row.value));
  return out;
}

// The sample a family sends for a column PsqlColumns shows as `shown`: an unset time sends 0.
inline double SampleOf(const std::string& shown) {
  return shown.empty() ? 0 : std::stod(shown);
}

// Each family of the area's row columns has its one sample labelled `tail` (after instance and
// uri) with the value of its column in `psql`, a row read with PsqlColumns; and those are all the
// families the area sends.
inline void ExpectFamiliesShow(const VectorSink& sink, const areas::Declared& d,
                               const std::vector<std::string>& tail,
                               const std::vector<std::string>& psql) {
  const std::vector<Column> columns = d.Rows();
  ASSERT_EQ(psql.size(), columns.size());
  std::vector<std::string> families;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].family.empty()) continue;
    families.push_back(columns[i].family);
    const auto* s = sink.Find(columns[i].family, tail);
    ASSERT_NE(s, nullptr) << columns[i].family;
    EXPECT_EQ(s->value, SampleOf(psql[i])) << columns[i].family;
  }
  EXPECT_EQ(families, FamilyNames(d));
}

// SQL values by column name for a view of the test's own; "" leaves the column out.
using Given = std::map<std::string, std::string>;

// What a view of the test's own gives for the columns it is not given.
enum class Others {
  kMadeUp,      // a number its column's place (from 1), text its column's name, a time NULL
  kSystemView,  // the system view's own column
};

// "SELECT <value> AS <view name>, ..." over the area's row columns in order, for a view standing
// in for the system view: each column's value from `given`, else as `others` says.
inline std::string ViewSelect(const areas::Declared& d, const Given& given, Others others) {
  std::string out;
  size_t place = 0;
  for (const Column& c : d.Rows()) {
    ++place;
    std::string v;
    if (auto it = given.find(c.name); it != given.end()) {
      v = it->second;
      if (v.empty()) continue;
    } else if (others == Others::kSystemView) {
      v = ViewName(c);
    } else {
      switch (c.kind) {
        case Kind::kInteger:
          v = std::to_string(place) + "::bigint";
          break;
        case Kind::kFloat:
          v = std::to_string(place) + "::float8";
          break;
        case Kind::kText:
          v = "'" + c.name + "'";
          break;
        case Kind::kTime:
          v = "NULL";
          break;
      }
    }
    out += out.empty() ? "SELECT " : ", ";
    out += v + " AS " + ViewName(c);
  }
  return out;
}

// What the area reads of a row of made-up values (Others::kMadeUp), as Texts shows it, but for
// the columns `shown` names.
inline std::vector<std::string> MadeUpTexts(const areas::Declared& d, const Given& shown = {}) {
  std::vector<std::string> out;
  size_t place = 0;
  for (const Column& c : d.Rows()) {
    ++place;
    if (auto it = shown.find(c.name); it != shown.end()) {
      out.push_back(it->second);
    } else if (c.kind == Kind::kText) {
      out.push_back(c.name);
    } else if (c.kind == Kind::kTime) {
      out.push_back("");
    } else {
      out.push_back(std::to_string(place));
    }
  }
  return out;
}

// What the fallback path reads of a row whose full statement reads `texts`, from a view that
// lacks the column `missing`: that column 0, and every time unset (times are never read alone).
inline std::vector<std::string> WithoutColumn(const areas::Declared& d,
                                              std::vector<std::string> texts,
                                              std::string_view missing) {
  const std::vector<Column> columns = d.Rows();
  for (size_t i = 0; i < columns.size() && i < texts.size(); ++i) {
    if (columns[i].name == missing) texts[i] = "0";
    if (columns[i].kind == Kind::kTime) texts[i] = "";
  }
  return texts;
}

}  // namespace areas_test
