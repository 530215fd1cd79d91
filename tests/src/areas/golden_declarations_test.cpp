// Every area's declaration against the golden family list, without a server: each family it
// declares is listed under its area with the same help text and label names in order, and every
// family the list gives the area is declared.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "areas/builtin.h"
#include "areas/pg_stat_statements.h"
#include "support/golden_families.h"

namespace areas {
namespace {

TEST(GoldenDeclarations, EveryDeclaredFamilyIsTheListsAndEveryListedOneIsDeclared) {
  const golden::FamilyMap& list = golden::Families();
  ASSERT_FALSE(list.empty());
  std::vector<DeclaredFn> all(CoreAreas().begin(), CoreAreas().end());
  all.insert(all.end(), ExtendedAreas().begin(), ExtendedAreas().end());
  std::set<std::string> areas = {"self"};  // the exporter's own families
  const auto statements = DeclareStatements(StatementsOptions{});
  std::vector<const Declared*> declared_areas;
  for (DeclaredFn fn : all) declared_areas.push_back(&fn());
  declared_areas.push_back(statements.get());
  for (const Declared* each : declared_areas) {
    const Declared& d = *each;
    const std::string area = d.settings().area;
    areas.insert(area);
    std::set<std::string> declared;
    for (const expo::DescPtr& desc : d.Describe()) {
      declared.insert(desc->name);
      auto it = list.find(desc->name);
      ASSERT_NE(it, list.end()) << area << " declares " << desc->name << ", which is not listed";
      EXPECT_EQ(it->second.area, area) << desc->name;
      EXPECT_EQ(it->second.type, "gauge") << desc->name;
      EXPECT_EQ(desc->label_names, it->second.labels) << desc->name;
      if (it->second.help) {
        EXPECT_EQ(desc->help, *it->second.help) << desc->name;
      }
    }
    std::set<std::string> listed;
    for (const auto& [name, f] : list) {
      if (f.area == area) listed.insert(name);
    }
    EXPECT_EQ(declared, listed) << area;
  }
  for (const auto& [name, f] : list) EXPECT_EQ(areas.count(f.area), 1u) << name << ": " << f.area;
}

}  // namespace
}  // namespace areas
