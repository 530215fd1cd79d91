// The pieces every mapping of a collectors file is read with: its keys, each known and given once,
// and texts that are texts. Refusals read "line N: <problem>", N the line of what is refused.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exporter/config_yaml.h"

namespace exporter {

// "line N: <problem>".
base::Error AtLine(const yaml::Node& n, std::string_view problem);
// The same for an error of a reader that does not know the line.
base::Error AtLine(const yaml::Node& n, const base::Error& e);

// The values of a mapping by key.
class MappingKeys {
 public:
  // Refuses what is not a mapping (`what` says what it should be: "a collector"), a key that is
  // not one of `known`, and a key given twice.
  static base::Result<MappingKeys> Of(const yaml::Node& map, std::string_view what,
                                      std::initializer_list<std::string_view> known);
  // The value of `key`, or null when the mapping does not give it. An empty value (`key:`) stands
  // at its key's line: the parser places it where the next token starts.
  const yaml::Node* Get(std::string_view key) const;

 private:
  std::map<std::string, const yaml::Node*, std::less<>> values_;
  std::vector<std::unique_ptr<yaml::Node>> empty_;  // the empty values, each at its key's line
};

// The text of a scalar (null: the empty text); refused when it is a list or a mapping, or holds a
// NUL byte, which ends a text for the server and the system alike.
base::Result<std::string> ReadText(std::string_view key, const yaml::Node& v);

}  // namespace exporter
