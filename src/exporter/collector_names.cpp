/*
 * Keeps two maps from a name to its holder, one for collectors and one for metric families.
 * BuiltIn seeds both from the declared areas, the clash methods look a name up and word the
 * refusal, and Take adds a collector so that later ones clash with it.
 */
#include "exporter/collector_names.h"

#include "areas/builtin.h"
#include "gotext/quote.h"

namespace exporter {

TakenNames TakenNames::BuiltIn() {
  TakenNames out;
  for (const auto list : {areas::CoreAreas(), areas::ExtendedAreas(), areas::EachDatabaseAreas()}) {
    for (const areas::DeclaredFn declared : list) {
      const areas::Declared& d = declared();
      const Holder area{d.settings().area, "", 0};
      out.collectors_.emplace(area.name, area);
      // emplace keeps the first holder, so a family that several areas describe is reported under
      // the first of them.
      for (const expo::DescPtr& desc : d.Describe()) out.families_.emplace(desc->name, area);
    }
  }
  return out;
}

std::string TakenNames::Describe(const Holder& h) {
  // An empty file marks a built-in area, so a collector needs its file set before Take copies it.
  if (h.file.empty()) return "the built-in area " + h.name;
  return "the collector " + h.name + " (" + h.file + " line " + std::to_string(h.line) + ")";
}

std::string TakenNames::CollectorClash(std::string_view name) const {
  const auto it = collectors_.find(name);
  if (it == collectors_.end()) return {};
  return "collector name " + gotext::Quote(name) + " is taken by " + Describe(it->second);
}

std::string TakenNames::FamilyClash(std::string_view family) const {
  if (family.starts_with(kExporterFamilyPrefix)) {
    return "metric name " + gotext::Quote(family) + " starts with " +
           std::string(kExporterFamilyPrefix) + ", which the exporter's own metrics use";
  }
  const auto it = families_.find(family);
  if (it == families_.end()) return {};
  return "metric name " + gotext::Quote(family) + " is a family of " + Describe(it->second);
}

void TakenNames::Take(const areas::UserCollector& uc) {
  const Holder holder{uc.name, uc.file, uc.line};
  collectors_.emplace(uc.name, holder);
  for (const areas::CollectorColumn& c : uc.columns) {
    if (!c.name.empty()) families_.emplace(c.name, holder);
  }
}

}  // namespace exporter
