// The golden list of metric families (tests/golden/families.tsv), kept apart from the code's
// family tables, and a reader of text pages to hold against it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace golden {

// One family as the list gives it.
struct Family {
  std::string area;                 // the area that serves it; "self" for the exporter's own
  std::string type;                 // its TYPE, e.g. gauge
  std::vector<std::string> labels;  // label names in the descriptor's order
  std::optional<std::string> help;  // none where the list settles no text
};
using FamilyMap = std::map<std::string, Family>;  // by family name

// Reads a list from its text; errors name `origin` and the line.
base::Result<FamilyMap> ParseFamilies(std::string_view text, std::string_view origin);

// Where the checked-in list is, in the source tree this test was built from.
std::string FamiliesPath();

// The checked-in list, read once per process; a list that cannot be read fails the calling test
// and gives an empty map.
const FamilyMap& Families();

// A family as a text page (the exposition format 0.0.4) shows it.
struct PageFamily {
  std::string type;
  std::optional<std::string> help;  // unescaped; none without a HELP line
  // The label names of each sample, in the page's order (sorted by name by the encoder).
  std::vector<std::vector<std::string>> sample_labels;
};
using PageFamilies = std::map<std::string, PageFamily>;

// The families of a text page. A line that is not a HELP, a TYPE or a sample of the family named
// by the TYPE line before it is an error.
base::Result<PageFamilies> ParsePage(std::string_view body);

}  // namespace golden
