/*
 * Decodes one collector entry into a UserCollector and gives up at the first rule it breaks, with
 * the line at fault in the error. The name is read first because later refusals quote it and the
 * default family names start with it. Then come the statements, either one for any server version
 * or a list of version ranges, followed by the optional predicate, scope and limits. The columns
 * come last, since their label rules depend on the scope already read. Optional keys that are
 * absent leave the fields of the collector as they were initialised.
 */
#include "exporter/collector_entry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "exporter/collector_columns.h"
#include "exporter/collector_keys.h"
#include "exporter/option_values.h"
#include "gotext/quote.h"

namespace exporter {
namespace {

constexpr int64_t kNoMaxVersion = std::numeric_limits<int64_t>::max();

// More samples than a scrape could carry in any reasonable time.
constexpr int64_t kMaxSeries = 10000000;

// ^[a-z_][a-z0-9_]*$: it becomes the `area` label and the start of the default family names.
bool IsCollectorName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is accepted from the second character on, so "app2" passes and "2app" does not;
    // upper case and hyphens are refused anywhere.
    if ((c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9')) continue;
    return false;
  }
  return true;
}

// A statement: a text with more than blanks in it.
base::Result<std::string> ReadStatement(std::string_view key, const yaml::Node& v) {
  auto text = ReadText(key, v);
  if (!text.ok()) return text.error();
  // This also catches a key given without a value, which ReadText turns into an empty text. A
  // statement that passes keeps its surrounding blanks.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
    return AtLine(v, std::string(key) + " is empty");
  }
  return text;
}

std::string Versions(const areas::CollectorQuery& q) {
  if (q.max_version == kNoMaxVersion)
    return "versions from " + std::to_string(q.min_version) + " on";
  return "versions " + std::to_string(q.min_version) + " up to " + std::to_string(q.max_version);
}

// The statements of `queries`, each for a range of server versions, in ascending order.
base::Result<std::vector<areas::CollectorQuery>> ReadQueries(const yaml::Node& queries) {
  if (queries.kind != yaml::Node::Kind::kSequence || queries.children.empty()) {
    return AtLine(queries, "queries must be a non-empty list of {min_version, max_version, query}");
  }
  struct Placed {
    areas::CollectorQuery query;
    int line;
  };
  std::vector<Placed> placed;
  for (const yaml::Node* item : queries.children) {
    auto keys = MappingKeys::Of(*item, "a query", {"min_version", "max_version", "query"});
    if (!keys.ok()) return keys.error();
    Placed p{{}, item->line};
    // The pairs hold pointers into p, so a bound that is given is written straight into the query,
    // and one left out keeps its initial value.
    for (const auto& [key, out] : {std::pair{"min_version", &p.query.min_version},
                                   std::pair{"max_version", &p.query.max_version}}) {
      if (const yaml::Node* v = keys->Get(key)) {
        if (auto st = ReadCount(key, *v, *out, kNoMaxVersion, 0); !st.ok()) {
          return AtLine(*v, st.error());
        }
      }
    }
    // The upper bound is exclusive, so equal bounds would cover no version at all. The loop that
    // looks for overlaps relies on each range being non-empty.
    if (p.query.min_version >= p.query.max_version) {
      return AtLine(*item, "min_version " + std::to_string(p.query.min_version) +
                               " is not below max_version " + std::to_string(p.query.max_version));
    }
    const yaml::Node* sql = keys->Get("query");
    if (sql == nullptr) return AtLine(*item, "a query without its query");
    auto text = ReadStatement("query", *sql);
    if (!text.ok()) return text.error();
    p.query.sql = std::move(*text);
    placed.push_back(std::move(p));
  }
  // Once the ranges are sorted by lower bound, comparing neighbours is enough: if each starts at
  // or after the end of the one before, no two further apart can overlap. The line travels with
  // the query because sorting loses the file order.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.query.min_version < b.query.min_version;
  });
  for (size_t i = 1; i < placed.size(); ++i) {
    const Placed& a = placed[i - 1];
    const Placed& b = placed[i];
    // Touching ranges are allowed: one up to 130000 and one from 130000 share no version. One up
    // to 150000 followed by one from 130000 is refused, since 130000 < 150000. Gaps between ranges
    // are not refused.
    if (b.query.min_version < a.query.max_version) {
      // Named at the later of the two in the file.
      const Placed& at = a.line > b.line ? a : b;
      const Placed& other = a.line > b.line ? b : a;
      return base::Error("line " + std::to_string(at.line) + ": " + Versions(at.query) +
                         " overlap " + Versions(other.query) + " of the query at line " +
                         std::to_string(other.line));
    }
  }
  std::vector<areas::CollectorQuery> out;
  out.reserve(placed.size());
  for (Placed& p : placed) out.push_back(std::move(p.query));
  return out;
}

base::Status ReadScope(const yaml::Node& v, areas::Scope& out) {
  if (v.kind == yaml::Node::Kind::kScalar && v.value == "instance") {
    out = areas::Scope::kInstance;
  } else if (v.kind == yaml::Node::Kind::kScalar && v.value == "each_database") {
    out = areas::Scope::kEachDatabase;
  } else {
    return AtLine(v, InvalidValue("scope", v, "must be instance or each_database"));
  }
  return {};
}

// How often and how long it runs, and how much it may send.
base::Status ReadLimits(const MappingKeys& keys, areas::UserCollector& uc) {
  for (const auto& [key, out] :
       {std::pair{"min_interval", &uc.min_interval}, std::pair{"timeout", &uc.timeout}}) {
    if (const yaml::Node* v = keys.Get(key)) {
      if (auto st = ReadDuration(key, *v, *out); !st.ok()) return AtLine(*v, st.error());
    }
  }
  if (const yaml::Node* v = keys.Get("max_series")) {
    int64_t most = 0;
    if (auto st = ReadCount("max_series", *v, most, kMaxSeries); !st.ok()) {
      return AtLine(*v, st.error());
    }
    // The ceiling of kMaxSeries keeps the upper end of the count within a 32-bit size_t too.
    uc.max_series = static_cast<size_t>(most);
  }
  return {};
}

}  // namespace

base::Result<areas::UserCollector> DecodeCollector(const yaml::Node& entry,
                                                   const TakenNames& taken) {
  auto keys = MappingKeys::Of(entry, "a collector",
                              {"name", "query", "queries", "predicate", "scope", "min_interval",
                               "timeout", "max_series", "metrics"});
  if (!keys.ok()) return keys.error();
  areas::UserCollector uc;
  uc.line = entry.line;

  const yaml::Node* name = keys->Get("name");
  if (name == nullptr) return AtLine(entry, "a collector without a name");
  auto text = ReadText("name", *name);
  if (!text.ok()) return text.error();
  uc.name = std::move(*text);
  const std::string quoted = gotext::Quote(uc.name);
  if (!IsCollectorName(uc.name)) {
    return AtLine(*name, "invalid collector name " + quoted + ": it must match ^[a-z_][a-z0-9_]*$");
  }
  if (std::string clash = taken.CollectorClash(uc.name); !clash.empty()) {
    return AtLine(*name, clash);
  }

  const yaml::Node* query = keys->Get("query");
  const yaml::Node* queries = keys->Get("queries");
  // Presence counts, not content: a bare "query:" next to a filled queries list is refused too,
  // because Get returns a node for an empty value.
  if (query != nullptr && queries != nullptr) {
    return AtLine(*queries, "collector " + quoted + " gives both query and queries (give one)");
  }
  if (query != nullptr) {
    auto sql = ReadStatement("query", *query);
    if (!sql.ok()) return sql.error();
    // A single query is stored as one range from 0 with no upper limit, so both forms end up in
    // the same list.
    uc.queries.push_back(areas::CollectorQuery{0, kNoMaxVersion, std::move(*sql)});
  } else if (queries != nullptr) {
    auto read = ReadQueries(*queries);
    if (!read.ok()) return read.error();
    uc.queries = std::move(*read);
  } else {
    return AtLine(entry, "collector " + quoted + " has no query (give query or queries)");
  }

  if (const yaml::Node* predicate = keys->Get("predicate")) {
    auto sql = ReadStatement("predicate", *predicate);
    if (!sql.ok()) return sql.error();
    uc.predicate = std::move(*sql);
  }
  if (const yaml::Node* scope = keys->Get("scope")) {
    if (auto st = ReadScope(*scope, uc.scope); !st.ok()) return st.error();
  }
  if (auto st = ReadLimits(*keys, uc); !st.ok()) return st.error();

  const yaml::Node* metrics = keys->Get("metrics");
  if (metrics == nullptr) return AtLine(entry, "collector " + quoted + " has no metrics");
  // Must follow ReadScope, because a label called database is refused under each_database, and
  // must follow the name check, because default family names are built from uc.name.
  auto columns = DecodeColumns(*metrics, uc.name, uc.scope, taken);
  if (!columns.ok()) return columns.error();
  uc.columns = std::move(*columns);
  return uc;
}

}  // namespace exporter
