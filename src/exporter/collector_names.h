// The names a user's collector may not take: the `area` labels and families of the built-in
// areas, the exporter's own families, and those of the collectors declared before it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "areas/user_collector.h"

namespace exporter {

// The exporter's own families (scrape health, build information) all start with it.
inline constexpr std::string_view kExporterFamilyPrefix = "velmora_exporter_";

class TakenNames {
 public:
  // The built-in areas' names, those the binary can serve whatever the configuration.
  static TakenNames BuiltIn();

  // Why a collector may not be named `name`, or empty.
  std::string CollectorClash(std::string_view name) const;
  // Why a family of a collector may not be named `family`, or empty.
  std::string FamilyClash(std::string_view family) const;
  // Takes the name and families of `uc`, found free.
  void Take(const areas::UserCollector& uc);

 private:
  // What holds a name: a built-in area, or a collector and where it was declared.
  struct Holder {
    std::string name;
    std::string file;  // empty: a built-in area
    int line = 0;
  };
  static std::string Describe(const Holder& h);
  std::map<std::string, Holder, std::less<>> collectors_;
  std::map<std::string, Holder, std::less<>> families_;
};

}  // namespace exporter
