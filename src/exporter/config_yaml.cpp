#include "exporter/config_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <string_view>

#include "cli/duration.h"

namespace exporter::yaml {

namespace {

// What a node amounts to once its aliases are followed.
struct Extent {
  size_t nodes = 1;   // itself and all below it
  size_t height = 1;  // its levels, itself included
};

std::string TooDeep() {
  return "nesting deeper than " + std::to_string(kMaxDepth) + " levels once aliases are followed";
}

std::string TooMany() {
  return "more than " + std::to_string(kMaxNodes) + " nodes once aliases are expanded";
}

// The text as the parser reads it. The parser reads ahead of the events it hands out as far as a
// flow collection or a scalar reaches, keeping a token of a hundred bytes or more for every few
// bytes it reads ahead: a few megabytes of flow items would take a gigabyte. So the text ends for
// it kMaxLookAhead bytes past the last event, and the document is refused.
class Input : public std::streambuf {
 public:
  explicit Input(std::string_view text) : text_(text) {
    setg(text_.data(), text_.data(), text_.data());
  }

  // The parser handed out an event at `mark`.
  void Reached(const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0) return;
    end_ = std::max(end_, static_cast<size_t>(mark.pos) + kMaxLookAhead);
    line_ = mark.line + 1;
  }
  bool cut() const { return cut_; }
  std::string Refusal() const {
    return "yaml: line " + std::to_string(line_) + ": next value more than " +
           std::to_string(kMaxLookAhead) + " bytes away";
  }

 protected:
  int_type underflow() override {
    const size_t at = static_cast<size_t>(gptr() - eback());
    const size_t end = std::min(text_.size(), end_);
    if (at >= end) {
      cut_ = cut_ || at < text_.size();
      return traits_type::eof();
    }
    setg(text_.data(), text_.data() + at, text_.data() + end);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string text_;
  size_t end_ = kMaxLookAhead;
  int line_ = 1;
  bool cut_ = false;
};

}  // namespace

// Turns the parser's events into nodes. Aliases share the anchored node; the walks over the tree
// follow them, so the document is refused here when following them would never end or go too
// deep or too far.
class Builder : public YAML::EventHandler {
 public:
  Builder(Document& doc, std::string_view text, Input& input)
      : doc_(doc), text_(text), input_(input) {
    // Marks count from after a UTF-8 byte order mark; other encodings are not checked.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    checkable_ = text_.substr(0, 4).find('\0') == std::string_view::npos;
  }

  void OnDocumentStart(const YAML::Mark& mark) override { input_.Reached(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    input_.Reached(mark);
    Node* n = Make(Node::Kind::kNull, mark, "");
    Anchor(anchor, n, Extent{});
    Attach(n, Extent{}, mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    input_.Reached(mark);
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(YAML::Mark::null_mark(), YAML::ErrorMsg::UNKNOWN_ANCHOR);
    }
    // The anchored node is still open, so the alias lies inside it.
    if (!it->second.extent) {
      throw YAML::ParserException(mark, "an alias refers to a value that contains it");
    }
    Attach(it->second.node, *it->second.extent, mark);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    input_.Reached(mark);
    CheckClosed(mark);
    Node* n = Make(Node::Kind::kScalar, mark, tag);
    n->value = value;
    Anchor(anchor, n, Extent{});
    Attach(n, Extent{}, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node::Kind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Node::Kind::kMapping, mark, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Opened {
    Node* node;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    Extent extent;  // of what is complete so far
  };
  struct Anchored {
    const Node* node;
    std::optional<Extent> extent;  // none while the node is still open
  };

  Node* Make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->tag = tag;
    n->line = mark.is_null() ? 0 : mark.line + 1;
    doc_.nodes_.push_back(std::move(n));
    return doc_.nodes_.back().get();
  }
  void Anchor(YAML::anchor_t anchor, const Node* n, std::optional<Extent> extent) {
    if (anchor != 0) anchors_[anchor] = Anchored{n, extent};
  }
  void Link(const Node* n) {
    if (open_.empty()) {
      doc_.root_ = n;
    } else {
      open_.back().node->children.push_back(n);
    }
  }
  // A complete node (or an alias of one) joins the open one.
  void Attach(const Node* n, Extent extent, const YAML::Mark& mark) {
    Link(n);
    Count(extent, mark);
  }
  void Count(Extent extent, const YAML::Mark& mark) {
    if (open_.size() + extent.height > kMaxDepth) {
      throw YAML::ParserException(mark, TooDeep());
    }
    if (open_.empty()) return;
    Extent& parent = open_.back().extent;
    parent.nodes += extent.nodes;
    parent.height = std::max(parent.height, extent.height + 1);
    if (parent.nodes > kMaxNodes) throw YAML::ParserException(mark, TooMany());
  }
  void Open(Node::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    input_.Reached(mark);
    if (open_.size() >= kMaxDepth) throw YAML::ParserException(mark, TooDeep());
    Node* n = Make(kind, mark, tag);
    Anchor(anchor, n, std::nullopt);
    Link(n);
    open_.push_back(Opened{n, anchor, mark, Extent{}});
  }
  void Close() {
    if (open_.empty()) return;
    const Opened done = open_.back();
    open_.pop_back();
    if (done.anchor != 0) anchors_[done.anchor].extent = done.extent;
    Count(done.extent, done.mark);
  }

  // The parser takes a quoted scalar that runs to the end of the input as ended there; such a
  // file lost its closing quote and everything after it would be read as part of the value.
  void CheckClosed(const YAML::Mark& mark) {
    if (!checkable_ || mark.is_null() || mark.pos < 0) return;
    size_t i = static_cast<size_t>(mark.pos);
    if (i < text_.size() && text_[i] == '!') {  // an explicit tag in front of the value
      while (i < text_.size() && text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\n') ++i;
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    }
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) return;
    const char quote = text_[i];
    for (++i; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;  // '' stands for one quote
        } else {
          return;
        }
      }
    }
    throw YAML::ParserException(mark, YAML::ErrorMsg::EOF_IN_SCALAR);
  }

  Document& doc_;
  std::string_view text_;
  Input& input_;
  bool checkable_ = true;
  std::vector<Opened> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
};

namespace {

// The parser's problem texts in the wording YAML users know from libyaml-based decoders.
std::string Problem(const std::string& msg) {
  static const std::pair<const char*, const char*> kMap[] = {
      {YAML::ErrorMsg::END_OF_MAP, "did not find expected key"},
      {YAML::ErrorMsg::END_OF_SEQ, "did not find expected '-' indicator"},
      {YAML::ErrorMsg::END_OF_MAP_FLOW, "did not find expected ',' or '}'"},
      {YAML::ErrorMsg::END_OF_SEQ_FLOW, "did not find expected ',' or ']'"},
      {YAML::ErrorMsg::MAP_VALUE, "mapping values are not allowed in this context"},
      {YAML::ErrorMsg::BLOCK_ENTRY, "block sequence entries are not allowed in this context"},
      {YAML::ErrorMsg::UNKNOWN_TOKEN, "found character that cannot start any token"},
      {YAML::ErrorMsg::EOF_IN_SCALAR, "found unexpected end of stream"},
      {YAML::ErrorMsg::TAB_IN_INDENTATION, "found a tab character that violates indentation"},
      {YAML::ErrorMsg::UNKNOWN_ANCHOR, "unknown anchor referenced"},
  };
  for (const auto& [from, to] : kMap) {
    if (msg == from) return to;
  }
  if (msg.rfind(YAML::ErrorMsg::INVALID_ESCAPE, 0) == 0) return "found unknown escape character";
  return msg;
}

bool StrictDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
  }
  return true;
}

// An integer in the forms 12, -12, +12, 0x1F, 0o17, 017, 0b101; false when not one or too large
// for 64 bits unsigned.
bool ParseInteger(std::string_view s, bool* neg, uint64_t* mag) {
  *neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (!StrictDigits(s, base)) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *mag = v;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatForm(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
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
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string ShortTag(const Node& n, const Resolved& r) {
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

base::Result<Document> Parse(std::string_view text) {
  Document doc;
  Input input(text);
  try {
    std::istream in(&input);
    YAML::Parser parser(in);
    Builder builder(doc, text, input);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    if (input.cut()) return base::Error(input.Refusal());
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return base::Error("yaml: " + where + Problem(e.msg));
  } catch (const std::exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
  if (input.cut()) return base::Error(input.Refusal());
  return doc;
}

Resolved Resolve(const Node& n) {
  Resolved r;
  if (n.kind == Node::Kind::kNull) {
    r.type = ScalarType::kNull;
    return r;
  }
  if (n.kind != Node::Kind::kScalar || n.tag == "!" || n.tag == "tag:yaml.org,2002:str") return r;
  const std::string& v = n.value;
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
    if (neg && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      r.type = ScalarType::kInt;
      r.i = static_cast<int64_t>(0 - mag);
      return r;
    }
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

void Decoder::TypeError(const Node& n, std::string_view type) {
  Resolved r = Resolve(n);
  std::string text = "line " + std::to_string(n.line) + ": cannot unmarshal " + ShortTag(n, r);
  if (n.kind == Node::Kind::kScalar) {
    std::string v = n.value.size() > 10 ? n.value.substr(0, 7) + "..." : n.value;
    text += " `" + v + "`";
  }
  text += " into ";
  text += type;
  errors_.push_back(std::move(text));
}

void Decoder::Fail(std::string message) {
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
      out = n.value;
      return;
    default:
      TypeError(n, "string");
  }
}

namespace {

// A float fits a signed 64-bit field when its whole part does.
bool FloatFits(double f) {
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
    if (r.type == ScalarType::kFloat && FloatFits(r.f)) {
      out = std::chrono::nanoseconds(static_cast<int64_t>(r.f));
      return;
    }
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
    String(value, out[key.value]);
  }
}

}  // namespace exporter::yaml
