// The first step of reading the configuration file: its text into a tree of nodes, refused when
// it reaches past the bounds on look-ahead, depth, node count and self-containing aliases.
#include "exporter/config_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <exception>
#include <istream>
#include <map>
#include <optional>
#include <streambuf>
#include <string_view>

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

}  // namespace exporter::yaml
