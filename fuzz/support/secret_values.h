// Where a planted secret may stand in a YAML document for a target to check that it never shows:
// only in the values that hold secrets, each written once and not shared through an alias.
#pragma once

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "exporter/config_yaml.h"
#include "support/marker.h"

namespace fuzz {

// True when the secret shows only in scalars that `holds_secret(mapping, key)` names as secret
// values and that are not shared (through an alias) with any other place of the document.
template <class HoldsSecret>
bool OnlySecretValuesShow(const exporter::yaml::Node& root, std::string_view secret,
                          HoldsSecret holds_secret) {
  using Node = exporter::yaml::Node;
  std::map<const Node*, int> refs;
  std::set<const Node*> secret_values;
  std::vector<const Node*> todo{&root};
  refs[&root] = 1;
  std::set<const Node*> seen{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    for (size_t i = 0; i < n->children.size(); ++i) {
      const Node* child = n->children[i];
      ++refs[child];
      const bool is_value = n->kind == Node::Kind::kMapping && i % 2 == 1;
      const Node* key = is_value ? n->children[i - 1] : nullptr;
      if (key && key->kind == Node::Kind::kScalar && holds_secret(*n, *key)) {
        secret_values.insert(child);
      }
      if (seen.insert(child).second) todo.push_back(child);
    }
  }
  for (const auto& [n, count] : refs) {
    if (ShowsPieceOf(n->tag, secret)) return false;
    if (!ShowsPieceOf(n->value, secret)) continue;
    if (n->kind != Node::Kind::kScalar || count != 1 || !secret_values.count(n)) return false;
  }
  return true;
}

}  // namespace fuzz
