// Reading of the configuration file's YAML: one document into a small tree, then decoding
// into typed fields with errors collected the way a mature YAML decoder reports them
// ("yaml: line 3: did not find expected key", "yaml: unmarshal errors:\n  line 2: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace exporter::yaml {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string tag;    // "?" for plain scalars, "!" for quoted and block ones, or an explicit tag
  std::string value;  // scalars
  int line = 0;       // 1-based
  std::vector<const Node*> children;  // sequence items; mapping keys and values alternating
};

// Bounds on a document with its aliases followed (an alias counts as a copy of what it names):
// the tree may be at most kMaxDepth levels deep and hold at most kMaxNodes nodes in all, and no
// anchored value may contain an alias of itself. A document beyond them is refused, so that no
// walk over the tree can run out of stack or time.
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxNodes = 100000;
// And no value, nor the stretch between two values, may be longer than this: the parser holds a
// value in memory many times over while it reads it.
inline constexpr size_t kMaxLookAhead = 256 << 10;

// The first document of a text. `present` is false when the text holds no document at all
// (empty, or only comments).
class Document {
 public:
  const Node* root() const { return root_; }
  bool present() const { return root_ != nullptr; }

 private:
  friend class Builder;
  friend base::Result<Document> Parse(std::string_view text);
  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

// Syntax errors, and documents beyond the bounds above, read "yaml: line N: <problem>".
base::Result<Document> Parse(std::string_view text);

// Typed decoding: each call decodes `n` into the target, or records a type error and leaves
// the target as it was. Null sets the empty value.
class Decoder {
 public:
  void String(const Node& n, std::string& out);
  void Int(const Node& n, int64_t& out);
  void Bool(const Node& n, bool& out);
  void Duration(const Node& n, std::chrono::nanoseconds& out);
  void StringMap(const Node& n, std::map<std::string, std::string>& out);

  // Walks a mapping for a struct named `type`: null calls `clear`, a mapping calls `field`
  // with each key (merge keys "<<" included), anything else is a type error.
  // Returns false when the node could not be decoded as the struct at all.
  template <class Clear, class Field>
  bool Struct(const Node& n, std::string_view type, Clear clear, Field field);

  // One key of a struct into the member `fields` names for it; false when none does.
  template <class T>
  struct Keyed {
    const char* key;
    std::variant<std::string T::*, int64_t T::*, bool T::*, std::chrono::nanoseconds T::*,
                 std::map<std::string, std::string> T::*>
        member;
  };
  template <class T>
  bool Member(const std::string& key, const Node& n, T& out, std::span<const Keyed<T>> fields) {
    for (const Keyed<T>& f : fields) {
      if (key != f.key) continue;
      std::visit([&](auto m) { decode(n, out.*m); }, f.member);
      return true;
    }
    return false;
  }

  void TypeError(const Node& n, std::string_view type);
  void Fail(std::string message);  // a fatal decoding error
  // None, or the collected errors as one error.
  base::Status Result() const;

 private:
  void decode(const Node& n, std::string& out) { String(n, out); }
  void decode(const Node& n, int64_t& out) { Int(n, out); }
  void decode(const Node& n, bool& out) { Bool(n, out); }
  void decode(const Node& n, std::chrono::nanoseconds& out) { Duration(n, out); }
  void decode(const Node& n, std::map<std::string, std::string>& out) { StringMap(n, out); }
  std::vector<std::string> errors_;
  std::string fatal_;
};

// The resolved kind of a scalar as the YAML core schema (1.1 booleans included) reads it.
enum class ScalarType { kNull, kBool, kInt, kUint, kFloat, kString };
struct Resolved {
  ScalarType type = ScalarType::kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};
Resolved Resolve(const Node& n);

template <class Clear, class Field>
bool Decoder::Struct(const Node& n, std::string_view type, Clear clear, Field field) {
  if (n.kind == Node::Kind::kNull) {
    clear();
    return true;
  }
  if (n.kind != Node::Kind::kMapping) {
    TypeError(n, type);
    return false;
  }
  for (size_t k = 0; k + 1 < n.children.size(); k += 2) {
    const Node& key = *n.children[k];
    const Node& value = *n.children[k + 1];
    if (key.kind == Node::Kind::kScalar && key.value == "<<" && key.tag == "?") {
      // A merge: the mapping(s) given are read as if written here.
      if (value.kind == Node::Kind::kMapping) {
        Struct(value, type, clear, field);
      } else if (value.kind == Node::Kind::kSequence) {
        for (const Node* m : value.children) {
          if (m->kind != Node::Kind::kMapping) {
            Fail("map merge requires map or sequence of maps as the value");
            return true;
          }
          Struct(*m, type, clear, field);
        }
      } else {
        Fail("map merge requires map or sequence of maps as the value");
      }
      continue;
    }
    if (key.kind == Node::Kind::kNull) continue;
    if (key.kind != Node::Kind::kScalar) {
      TypeError(key, "string");
      continue;
    }
    field(key.value, value);
  }
  return true;
}

}  // namespace exporter::yaml
