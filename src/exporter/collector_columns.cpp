/*
 * Decodes the metrics list of one collector into typed columns and stops at the first refusal,
 * which carries its line. Each item is read on its own: first its column name, then its usage,
 * which decides whether it becomes a label, a metric family, both or nothing. Family names are
 * defaulted and then checked against the names taken elsewhere and those of earlier items. The
 * list loop owns that record of earlier items and passes it down read-only, so an item has to be
 * recorded before the next one is decoded.
 */
#include "exporter/collector_columns.h"

#include <map>
#include <optional>
#include <utility>

#include "expo/names.h"
#include "exporter/collector_keys.h"
#include "exporter/option_values.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace exporter {
namespace {

using Usage = areas::CollectorColumn::Usage;

// Read in both directions: from the configured word to the usage, and back to the word for a
// refusal. A usage without a row here could not be configured.
constexpr std::pair<std::string_view, Usage> kUsages[] = {
    {"label", Usage::kLabel}, {"gauge", Usage::kGauge},     {"counter", Usage::kCounter},
    {"info", Usage::kInfo},   {"discard", Usage::kDiscard},
};

std::optional<Usage> UsageNamed(std::string_view text) {
  for (const auto& [name, usage] : kUsages) {
    if (name == text) return usage;
  }
  return std::nullopt;
}

std::string_view NameOf(Usage usage) {
  for (const auto& [name, u] : kUsages) {
    if (u == usage) return name;
  }
  return {};
}

// True for the usages that get a metric family of their own. It decides both whether a column may
// give name and help and whether a collector has anything to send.
bool SendsFamily(Usage usage) {
  return usage == Usage::kGauge || usage == Usage::kCounter || usage == Usage::kInfo;
}

// The label a label or info column becomes must be one the exporter does not set itself.
base::Status CheckLabel(const yaml::Node& at, const std::string& label, areas::Scope scope) {
  const std::string quoted = gotext::Quote(label);
  if (label.starts_with("__")) {
    return AtLine(at, "label name " + quoted + " starts with __, which Prometheus reserves");
  }
  if (!expo::IsValidLabelName(label)) {
    return AtLine(at, "label name " + quoted + " is not a valid label name");
  }
  if (label == "instance" || label == "uri") {
    return AtLine(at, "label name " + quoted + " is one the exporter gives every sample");
  }
  // Under instance scope a label column may be called database; the name is refused just where the
  // exporter sets that label itself.
  if (label == "database" && scope == areas::Scope::kEachDatabase) {
    return AtLine(at, "label name " + quoted +
                          " is one the exporter gives every sample under scope each_database");
  }
  return {};
}

// The collector's columns and families so far, with the line of each.
struct Seen {
  std::map<std::string, int> columns;
  std::map<std::string, int> families;
};

// A column's family: the name given or its default, checked for its usage, against the names
// taken and against the collector's other families.
base::Result<std::string> FamilyName(const yaml::Node& at, const yaml::Node* given,
                                     const std::string& collector, const areas::CollectorColumn& c,
                                     const TakenNames& taken, const Seen& seen) {
  std::string name;
  if (given != nullptr) {
    auto text = ReadText("name", *given);
    if (!text.ok()) return text.error();
    name = std::move(*text);
  } else {
    // Column "held" of collector "app" becomes app_held, and an info column "version" becomes
    // app_version_info. A counter gets no suffix added: column "hits" gives app_hits and is
    // refused below, while "hits_total" passes.
    name = collector + "_" + c.column;
    if (c.usage == Usage::kInfo && !name.ends_with("_info")) name += "_info";
  }
  const yaml::Node& line = given != nullptr ? *given : at;
  const std::string quoted = gotext::Quote(name);
  if (!expo::IsValidMetricName(name)) {
    return AtLine(line, "metric name " + quoted + " is not a valid metric name" +
                            (given != nullptr ? "" : " (give the column a name)"));
  }
  if (c.usage == Usage::kCounter && !name.ends_with("_total")) {
    return AtLine(line, "counter " + quoted + " must end in _total");
  }
  if (c.usage == Usage::kInfo && !name.ends_with("_info")) {
    return AtLine(line, "info " + quoted + " must end in _info");
  }
  if (std::string clash = taken.FamilyClash(name); !clash.empty()) return AtLine(line, clash);
  if (const auto it = seen.families.find(name); it != seen.families.end()) {
    return AtLine(line, "metric name " + quoted + " is given to a column at line " +
                            std::to_string(it->second) + " too");
  }
  return name;
}

base::Result<areas::CollectorColumn> DecodeColumn(const yaml::Node& item,
                                                  const std::string& collector, areas::Scope scope,
                                                  const TakenNames& taken, const Seen& seen) {
  auto keys = MappingKeys::Of(item, "a metric", {"column", "usage", "name", "help"});
  if (!keys.ok()) return keys.error();
  areas::CollectorColumn c;
  const yaml::Node* column = keys->Get("column");
  if (column == nullptr) return AtLine(item, "a metric without a column");
  auto text = ReadText("column", *column);
  if (!text.ok()) return text.error();
  if (text->empty()) return AtLine(*column, "a metric without a column");
  c.column = std::move(*text);
  const std::string quoted = gotext::Quote(c.column);
  // Looked up before the usage is read, so a discard column also counts as listed and cannot
  // appear again under another usage.
  if (const auto it = seen.columns.find(c.column); it != seen.columns.end()) {
    return AtLine(*column, "column " + quoted + " is listed twice (first at line " +
                               std::to_string(it->second) + ")");
  }

  const yaml::Node* usage = keys->Get("usage");
  if (usage == nullptr) {
    return AtLine(item,
                  "column " + quoted + " has no usage (label, gauge, counter, info or discard)");
  }
  const auto named =
      usage->kind == yaml::Node::Kind::kScalar ? UsageNamed(usage->value) : std::nullopt;
  // A list, a mapping or an empty value has no word to look up and is refused like an unknown
  // word.
  if (!named) {
    return AtLine(*usage,
                  InvalidValue("usage", *usage, "must be label, gauge, counter, info or discard"));
  }
  c.usage = *named;

  if (!SendsFamily(c.usage)) {
    for (const char* key : {"name", "help"}) {
      if (const yaml::Node* v = keys->Get(key)) {
        return AtLine(*v, "column " + quoted + " is a " + std::string(NameOf(c.usage)) +
                              " column, which takes no " + key);
      }
    }
  }
  // An info column is both a label and a family, so its column name must pass here and its family
  // name must pass FamilyName. Gauge and counter columns skip this, as their column name does not
  // become a label.
  if (c.usage == Usage::kLabel || c.usage == Usage::kInfo) {
    if (auto st = CheckLabel(*column, c.column, scope); !st.ok()) return st.error();
  }
  // Label and discard columns leave with an empty name, which DecodeColumns takes as the sign that
  // there is no family to record.
  if (!SendsFamily(c.usage)) return c;

  auto family = FamilyName(*column, keys->Get("name"), collector, c, taken, seen);
  if (!family.ok()) return family.error();
  c.name = std::move(*family);
  const yaml::Node* help = keys->Get("help");
  // The default depends on the key being absent, not on the text being empty: a bare "help:" gives
  // an empty help.
  if (help != nullptr) {
    auto given = ReadText("help", *help);
    if (!given.ok()) return given.error();
    c.help = std::move(*given);
  } else {
    c.help = "Column " + c.column + " of collector " + collector + ".";
  }
  // The default holds the column's name, which a named family leaves free.
  if (!gotext::ValidUtf8(c.help)) {
    return AtLine(help != nullptr ? *help : *column,
                  "help of metric " + gotext::Quote(c.name) + " is not valid UTF-8");
  }
  return c;
}

}  // namespace

base::Result<std::vector<areas::CollectorColumn>> DecodeColumns(const yaml::Node& metrics,
                                                                const std::string& collector,
                                                                areas::Scope scope,
                                                                const TakenNames& taken) {
  if (metrics.kind != yaml::Node::Kind::kSequence || metrics.children.empty()) {
    return AtLine(metrics, "metrics must be a non-empty list of columns");
  }
  std::vector<areas::CollectorColumn> out;
  Seen seen;
  bool sends = false;
  for (const yaml::Node* item : metrics.children) {
    auto c = DecodeColumn(*item, collector, scope, taken, seen);
    if (!c.ok()) return c.error();
    // Recorded after the item has passed its checks, so that it is not compared with itself. The
    // line kept is that of the whole item, and a later duplicate names it in its refusal.
    seen.columns.emplace(c->column, item->line);
    if (!c->name.empty()) seen.families.emplace(c->name, item->line);
    sends = sends || SendsFamily(c->usage);
    out.push_back(std::move(*c));
  }
  // Labels and discarded columns alone would leave the collector without a single family, so such
  // a list is refused as a whole.
  if (!sends) {
    return AtLine(
        metrics, "collector " + gotext::Quote(collector) + " has no gauge, counter or info column");
  }
  return out;
}

}  // namespace exporter
