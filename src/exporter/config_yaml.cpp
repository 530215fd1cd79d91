// The second step of reading the configuration file: scalars resolved as the YAML core schema
// reads them, and nodes decoded into typed fields with the type errors collected.
#include "exporter/config_yaml.h"

#include <cmath>
#include <string_view>

#include "cli/duration.h"
#include "gotext/numbers.h"

namespace exporter::yaml {

namespace {

// An integer in the forms 12, -12, +12, 0x1F, 0o17, 017, 0b101; false when not one or too large
// for 64 bits unsigned.
bool ParseInteger(std::string_view s, bool* neg, uint64_t* mag) {
  *neg = false;
  // The sign goes first so that the prefix tests see the digits: "-0x1F" gives a negative sign,
  // base 16 and magnitude 31.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length tests require something after the prefix.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A leading zero alone means octal, so "017" is 15 and a port written 010 is 8. A single "0"
    // stays decimal.
    base = 8, s.remove_prefix(1);
  }
  return gotext::ParseUint64(s, base, mag) == gotext::NumError::kNone;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatForm(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The number of digits passed tells callers whether a required part was empty.
    return i - b;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because "5." is a valid form, while "." alone was refused above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text means no match, so "1.5s" stays text and can be read as a duration.
  return i == s.size();
}

std::string ShortTag(const Node& n, const Resolved& r) {
  // The node's kind decides first; the resolved type matters only for scalars.
  switch (n.kind) {
    case Node::Kind::kNull:
      return "!!null";
    case Node::Kind::kSequence:
      return "!!seq";
    case Node::Kind::kMapping:
      return "!!map";
    case Node::Kind::kScalar:
      break;
  }
  switch (r.type) {
    case ScalarType::kNull:
      return "!!null";
    case ScalarType::kBool:
      return "!!bool";
    case ScalarType::kInt:
    case ScalarType::kUint:
      return "!!int";
    case ScalarType::kFloat:
      return "!!float";
    case ScalarType::kString:
      break;
  }
  return "!!str";
}

}  // namespace

// Tests run from narrow to broad: boolean words, special floats, integers, then other floats.
// Integers must precede floats because "12" fits both forms. Text that matches nothing keeps the
// type it started with.
Resolved Resolve(const Node& n) {
  Resolved r;
  if (n.kind == Node::Kind::kNull) {
    r.type = ScalarType::kNull;
    return r;
  }
  // A node explicitly tagged as a string is not interpreted, so digits in it remain text.
  if (n.kind != Node::Kind::kScalar || n.tag == "!" || n.tag == "tag:yaml.org,2002:str") return r;
  const std::string& v = n.value;
  // Spellings match exactly: "Yes" is a boolean, "yEs" is text.
  static const char* const kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                      "True", "TRUE", "on",  "On",  "ON"};
  static const char* const kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (v == t) {
      r.type = ScalarType::kBool;
      r.b = true;
      return r;
    }
  }
  for (const char* f : kFalse) {
    if (v == f) {
      r.type = ScalarType::kBool;
      return r;
    }
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") {
    r.type = ScalarType::kFloat;
    r.f = INFINITY;
    return r;
  }
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") {
    r.type = ScalarType::kFloat;
    r.f = -INFINITY;
    return r;
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    r.type = ScalarType::kFloat;
    r.f = NAN;
    return r;
  }
  std::string plain;
  // Underscores may group digits, so "10_000" is read as 10000.
  for (char c : v) {
    if (c != '_') plain += c;
  }
  bool neg;
  uint64_t mag;
  if (ParseInteger(plain, &neg, &mag)) {
    if (!neg && mag <= static_cast<uint64_t>(INT64_MAX)) {
      r.type = ScalarType::kInt;
      r.i = static_cast<int64_t>(mag);
      return r;
    }
    // The negative range reaches one further than the positive. The unsigned subtraction wraps and
    // the cast gives the signed value, so magnitude 9223372036854775808 works without overflow.
    if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      r.type = ScalarType::kInt;
      r.i = static_cast<int64_t>(0 - mag);
      return r;
    }
    // Reached only above INT64_MAX; Int has no branch for this type and reports a type error.
    if (!neg) {
      r.type = ScalarType::kUint;
      r.u = mag;
      return r;
    }
  }
  if (FloatForm(plain)) {
    r.type = ScalarType::kFloat;
    r.f = std::strtod(plain.c_str(), nullptr);
    return r;
  }
  return r;
}

// Records the problem and returns, so decoding goes on and one run can report several errors.
void Decoder::TypeError(const Node& n, std::string_view type) {
  Resolved r = Resolve(n);
  std::string text = "line " + std::to_string(n.line) + ": cannot unmarshal " + ShortTag(n, r);
  if (n.kind == Node::Kind::kScalar) {
    // Values over 10 bytes are cut to 7 and dots: "not-a-number" shows as "not-a-n...".
    std::string v = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
    text += " `" + v + "`";
  }
  text += " into ";
  text += type;
  errors_.push_back(std::move(text));
}

void Decoder::Fail(std::string message) {
  // Only the first message is kept, and Result reports it in place of the collected type errors.
  if (fatal_.empty()) fatal_ = std::move(message);
}

base::Status Decoder::Result() const {
  if (!fatal_.empty()) return base::Error("yaml: " + fatal_);
  if (errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors_) text += "\n  " + e;
  return base::Error(text);
}

void Decoder::String(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      out.clear();
      return;
    case Node::Kind::kScalar:
      // Takes the text as written, without resolving it: a password of 0123 or yes keeps its exact
      // characters.
      out = n.value;
      return;
    default:
      TypeError(n, "string");
  }
}

namespace {

// A float fits a signed 64-bit field when its whole part does.
bool FloatFits(double f) {
  // The bounds are -2^63 and 2^63. The upper one is excluded because INT64_MAX has no exact
  // double, and casting a value out of range is undefined.
  return !std::isnan(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0;
}

}  // namespace

void Decoder::Int(const Node& n, int64_t& out) {
  if (n.kind == Node::Kind::kNull) {
    out = 0;
    return;
  }
  Resolved r = Resolve(n);
  if (n.kind == Node::Kind::kScalar) {
    if (r.type == ScalarType::kInt) {
      out = r.i;
      return;
    }
    // The fraction is dropped: "1e3" gives 1000 and 8080.9 gives 8080.
    if (r.type == ScalarType::kFloat && FloatFits(r.f)) {
      out = static_cast<int64_t>(r.f);
      return;
    }
  }
  TypeError(n, "int64");
}

void Decoder::Bool(const Node& n, bool& out) {
  if (n.kind == Node::Kind::kNull) {
    out = false;
    return;
  }
  Resolved r = Resolve(n);
  // Numbers are not accepted as booleans, so 1 is a type error.
  if (n.kind == Node::Kind::kScalar && r.type == ScalarType::kBool) {
    out = r.b;
    return;
  }
  TypeError(n, "bool");
}

void Decoder::Duration(const Node& n, std::chrono::nanoseconds& out) {
  if (n.kind == Node::Kind::kNull) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  if (n.kind == Node::Kind::kScalar) {
    Resolved r = Resolve(n);
    // A bare integer counts nanoseconds; text is read in the duration notation.
    if (r.type == ScalarType::kInt) {
      out = std::chrono::nanoseconds(r.i);
      return;
    }
    // Floats count nanoseconds too, so 1.5e9 is one and a half seconds.
    if (r.type == ScalarType::kFloat && FloatFits(r.f)) {
      out = std::chrono::nanoseconds(static_cast<int64_t>(r.f));
      return;
    }
    // "168h" arrives here as text. Text that does not parse falls through to the type error and
    // leaves `out` unchanged.
    if (r.type == ScalarType::kString) {
      if (auto d = cli::ParseDuration(n.value); d.ok()) {
        out = *d;
        return;
      }
    }
  }
  TypeError(n, "time.Duration");
}

void Decoder::StringMap(const Node& n, std::map<std::string, std::string>& out) {
  if (n.kind == Node::Kind::kNull) {
    out.clear();
    return;
  }
  if (n.kind != Node::Kind::kMapping) {
    TypeError(n, "map[string]string");
    return;
  }
  // Children alternate key and value, hence the step of two. A pair with a nested key or value is
  // reported and skipped while the rest are read.
  for (size_t k = 0; k + 1 < n.children.size(); k += 2) {
    const Node& key = *n.children[k];
    const Node& value = *n.children[k + 1];
    if (key.kind == Node::Kind::kSequence || key.kind == Node::Kind::kMapping) {
      TypeError(key, "string");
      continue;
    }
    if (value.kind == Node::Kind::kSequence || value.kind == Node::Kind::kMapping) {
      TypeError(value, "string");
      continue;
    }
    // Merges into the map: existing keys not named here stay, a repeated key takes the later
    // value, and a null value stores empty text.
    String(value, out[key.value]);
  }
}

}  // namespace exporter::yaml
