/*
 * Gives the decoders of a collectors file checked access to YAML mappings and texts, with refusals
 * that carry a line number. A mapping is indexed once, and lookups then return pointers into the
 * parsed tree, so that tree must outlive the index.
 */
#include "exporter/collector_keys.h"

#include "gotext/quote.h"

namespace exporter {

base::Error AtLine(const yaml::Node& n, std::string_view problem) {
  return base::Error("line " + std::to_string(n.line) + ": " + std::string(problem));
}

base::Error AtLine(const yaml::Node& n, const base::Error& e) {
  return AtLine(n, e.message);
}

base::Result<MappingKeys> MappingKeys::Of(const yaml::Node& map, std::string_view what,
                                          std::initializer_list<std::string_view> known) {
  if (map.kind != yaml::Node::Kind::kMapping) {
    return AtLine(map, std::string(what) + " must be a mapping of keys");
  }
  MappingKeys out;
  // Children alternate between key and value, so the value of key k sits at k + 1.
  for (size_t k = 0; k + 1 < map.children.size(); k += 2) {
    const yaml::Node& key = *map.children[k];
    if (key.kind != yaml::Node::Kind::kScalar) {
      return AtLine(key, "a key of " + std::string(what) + " must be a text");
    }
    bool is_known = false;
    for (std::string_view name : known) is_known = is_known || name == key.value;
    if (!is_known) {
      std::string names;
      for (std::string_view name : known) names += (names.empty() ? "" : ", ") + std::string(name);
      return AtLine(key, "unknown key " + gotext::Quote(key.value) + " in " + std::string(what) +
                             " (the keys are " + names + ")");
    }
    const yaml::Node* value = map.children[k + 1];
    if (value->kind == yaml::Node::Kind::kNull) {
      // The tree is const, so the corrected line goes on a copy. Each copy has its own heap
      // allocation, which keeps the pointers in values_ valid when empty_ grows or the whole
      // object is moved out.
      out.empty_.push_back(std::make_unique<yaml::Node>(*value));
      out.empty_.back()->line = key.line;
      value = out.empty_.back().get();
    }
    // emplace leaves the first value in place and reports the clash, so the refusal points at the
    // second key.
    if (!out.values_.emplace(key.value, value).second) {
      return AtLine(key, "key " + gotext::Quote(key.value) + " given twice");
    }
  }
  return out;
}

const yaml::Node* MappingKeys::Get(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

base::Result<std::string> ReadText(std::string_view key, const yaml::Node& v) {
  if (v.kind == yaml::Node::Kind::kNull) return std::string();
  if (v.kind != yaml::Node::Kind::kScalar) return AtLine(v, std::string(key) + " must be a text");
  if (v.value.find('\0') != std::string::npos) {
    return AtLine(v, std::string(key) + " cannot hold a NUL byte");
  }
  return v.value;
}

}  // namespace exporter
