// The YAML reading under the configuration: scalar forms, typed decoding and syntax errors.
#include "exporter/config_yaml.h"

#include <gtest/gtest.h>

#include "hostile_yaml.h"

namespace exporter::yaml {
namespace {

// Decodes the value of key "v" of a one-line document with `decode`; returns the error text or
// "ok".
template <class T, class F>
std::string DecodeV(const std::string& text, T& out, F decode) {
  // A document that does not parse ends here with the parser's own message, so a caller can
  // compare syntax errors and decoding errors through one string; `out` keeps its starting value.
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error().message;
  Decoder d;
  d.Struct(
      *doc->root(), "t", [] {},
      [&](const std::string& key, const Node& v) {
        // `decode` points to a member function of Decoder, so the call goes through the one `d`
        // whose errors are read below. Other keys are skipped, and a document without "v" leaves
        // `out` as it was.
        if (key == "v") (d.*decode)(v, out);
      });
  // Type mismatches are not seen at the call that meets them; the decoder gathers them, so the
  // result has to be asked for after the whole mapping has been walked.
  auto st = d.Result();
  return st.ok() ? "ok" : st.error().message;
}

// Wraps one mismatch in the header the decoder puts over its list. The line is fixed at 1, so this
// fits only values on the first line; parser errors carry no such header and are written out in
// full in the rows.
std::string Err(const std::string& line) {
  return "yaml: unmarshal errors:\n  line 1: " + line;
}

TEST(Decoder, Integers) {
  // 0x1F is 16 + 15 = 31, and both 0o17 and 017 are 8 + 7 = 15. Fractions are cut, not rounded, so
  // 2.9 gives 2. The smallest int64 is accepted, while 9223372036854775808, one above the largest,
  // is refused, as is 1e19. Quoting makes a number a string, which is refused too.
  const std::vector<std::tuple<std::string, int64_t, std::string>> rows = {
      {"v: 42", 42, "ok"},
      {"v: -42", -42, "ok"},
      {"v: +7", 7, "ok"},
      {"v: 0x1F", 31, "ok"},
      {"v: 0o17", 15, "ok"},
      {"v: 017", 15, "ok"},
      {"v: 0b101", 5, "ok"},
      {"v: 1_000", 1000, "ok"},
      {"v: 08", 8, "ok"},  // not octal: read as a float
      {"v: 1e3", 1000, "ok"},
      {"v: 2.9", 2, "ok"},
      {"v: -9223372036854775808", INT64_MIN, "ok"},
      {"v:", 0, "ok"},
      {"v: ~", 0, "ok"},
      {"v: abc", -1, Err("cannot unmarshal !!str `abc` into int64")},
      {"v: '5'", -1, Err("cannot unmarshal !!str `5` into int64")},
      {"v: true", -1, Err("cannot unmarshal !!bool `true` into int64")},
      {"v: 9223372036854775808", -1, Err("cannot unmarshal !!int `9223372...` into int64")},
      {"v: 1e19", -1, Err("cannot unmarshal !!float `1e19` into int64")},
      {"v: -.inf", -1, Err("cannot unmarshal !!float `-.inf` into int64")},
      {"v: .nan", -1, Err("cannot unmarshal !!float `.nan` into int64")},
      {"v: {a: 1}", -1, Err("cannot unmarshal !!map into int64")},
      {"v: [1]", -1, Err("cannot unmarshal !!seq into int64")},
  };
  for (const auto& [text, want, err] : rows) {
    // Starting at -1 tells the outcomes apart: a null value writes 0, while a refused one must
    // leave -1 standing.
    int64_t v = -1;
    EXPECT_EQ(DecodeV(text, v, &Decoder::Int), err) << text;
    EXPECT_EQ(v, want) << text;
  }
}

TEST(Decoder, StringsTakeAnyScalarAsWritten) {
  // Plain scalars keep their spelling, so 0123 and 1.50 are not normalised as numbers. Quoted
  // forms are resolved: backslash-t becomes a tab and a doubled single quote becomes one. The
  // block scalar loses its indentation but keeps its last line break.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"v: plain text", "plain text", "ok"},
      {"v: 0123", "0123", "ok"},
      {"v: yes", "yes", "ok"},
      {"v: 1.50", "1.50", "ok"},
      {"v: \"a\\tb\"", "a\tb", "ok"},
      {"v: 'it''s'", "it's", "ok"},
      {"v: it's", "it's", "ok"},
      {"v: !!str 5", "5", "ok"},
      {"v: |\n  two\n  lines\n", "two\nlines\n", "ok"},
      {"v:", "", "ok"},
      {"v: [a]", "keep", Err("cannot unmarshal !!seq into string")},
  };
  for (const auto& [text, want, err] : rows) {
    // A null value must overwrite this with an empty string; a refused sequence must leave it
    // alone.
    std::string v = "keep";
    EXPECT_EQ(DecodeV(text, v, &Decoder::String), err) << text;
    EXPECT_EQ(v, want) << text;
  }
}

TEST(Decoder, Booleans) {
  // Spellings are matched by set case forms, not by ignoring case: True and NO count, but tRue
  // stays a string and is refused. The integer 1 is not taken as true.
  const std::vector<std::tuple<std::string, bool, std::string>> rows = {
      {"v: true", true, "ok"},
      {"v: True", true, "ok"},
      {"v: yes", true, "ok"},
      {"v: on", true, "ok"},
      {"v: y", true, "ok"},
      {"v: false", false, "ok"},
      {"v: NO", false, "ok"},
      {"v: off", false, "ok"},
      {"v:", false, "ok"},
      {"v: 1", true, Err("cannot unmarshal !!int `1` into bool")},
      {"v: tRue", true, Err("cannot unmarshal !!str `tRue` into bool")},
  };
  for (const auto& [text, want, err] : rows) {
    // Starting at true shows that null and the false spellings really write the value.
    bool v = true;
    EXPECT_EQ(DecodeV(text, v, &Decoder::Bool), err) << text;
    EXPECT_EQ(v, want) << text;
  }
}

TEST(Decoder, Durations) {
  using std::chrono::nanoseconds;
  // A bare number counts nanoseconds, so 86400 stays 86400, while 24h is 24 * 3600 * 10^9. 2h45m
  // is 9900 seconds. Quotes are allowed when a unit is given, as in '300ms', but a quoted '5' has
  // none and is refused; d is not a known unit.
  const std::vector<std::tuple<std::string, int64_t, std::string>> rows = {
      {"v: 86400", 86400, "ok"},
      {"v: 24h", 86400000000000, "ok"},
      {"v: 1.5h", 5400000000000, "ok"},
      {"v: 2h45m", 9900000000000, "ok"},
      {"v: '300ms'", 300000000, "ok"},
      {"v: -1s", -1000000000, "ok"},
      {"v:", 0, "ok"},
      {"v: 7d", -5, Err("cannot unmarshal !!str `7d` into time.Duration")},
      {"v: '5'", -5, Err("cannot unmarshal !!str `5` into time.Duration")},
      {"v: true", -5, Err("cannot unmarshal !!bool `true` into time.Duration")},
  };
  for (const auto& [text, want, err] : rows) {
    // No accepted row expects -5, so a missing write shows up, and refused rows must keep it.
    nanoseconds v(-5);
    EXPECT_EQ(DecodeV(text, v, &Decoder::Duration), err) << text;
    EXPECT_EQ(v.count(), want) << text;
  }
}

TEST(Decoder, StringMaps) {
  // One map passes through the three decodes below, so their order matters: each starts from what
  // the one before left.
  std::map<std::string, std::string> m{{"old", "x"}};
  EXPECT_EQ(DecodeV("v: {a: 1, b: , 3: c, d: [x]}", m, &Decoder::StringMap),
            Err("cannot unmarshal !!seq into string"));
  // Decoding adds to the map and keeps "old". The failing entry d is left out without undoing its
  // neighbours, the null b becomes an empty string, and the integer key 3 becomes the text "3".
  EXPECT_EQ(m,
            (std::map<std::string, std::string>{{"old", "x"}, {"a", "1"}, {"b", ""}, {"3", "c"}}));
  // Unlike a mapping, which merges, null empties the map, including entries from earlier decodes.
  EXPECT_EQ(DecodeV("v: ~", m, &Decoder::StringMap), "ok");
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(DecodeV("v: text", m, &Decoder::StringMap),
            Err("cannot unmarshal !!str `text` into map[string]string"));
}

// Ten characters are shown whole. With eleven, the first seven and three dots are shown, which
// again makes ten.
TEST(Decoder, LongValuesAreShortenedInErrors) {
  int64_t v = 0;
  EXPECT_EQ(DecodeV("v: abcdefghij", v, &Decoder::Int),
            Err("cannot unmarshal !!str `abcdefghij` into int64"));
  EXPECT_EQ(DecodeV("v: abcdefghijk", v, &Decoder::Int),
            Err("cannot unmarshal !!str `abcdefg...` into int64"));
}

TEST(Parse, SyntaxErrors) {
  // An unclosed quote is reported at the line where it opens, even when the text runs on to a
  // second line. Neither a doubled single quote nor an escaped double quote closes the scalar.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a: 1\n  b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a:\n  - 1\n b: 2\n", "yaml: line 3: did not find expected key"},
      {"a: \"x\n", "yaml: line 1: found unexpected end of stream"},
      {"a: \"x\nb: 2\n", "yaml: line 1: found unexpected end of stream"},
      {"a: 'it''s\n", "yaml: line 1: found unexpected end of stream"},
      {"a: !!str \"x\n", "yaml: line 1: found unexpected end of stream"},
      {"a: \"esc \\\" still open\n", "yaml: line 1: found unexpected end of stream"},
      {"a: \"\\q\"\n", "yaml: line 1: found unknown escape character"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor referenced"},
  };
  for (const auto& [text, err] : rows) {
    auto doc = Parse(text);
    // Stops the test here, because the next line reads an error that exists only after a failed
    // parse.
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error().message, err) << text;
  }
  // Closed quotes, quotes inside plain text and block scalars are fine.
  for (const char* ok :
       {"a: \"x\"\n", "a: 'it''s'\n", "a: it's \"quoted\n", "a: |\n  \"open\n", "a: \"\\\\\"\n",
        "\xEF\xBB\xBF"
        "a: \"x\"\n"}) {
    auto doc = Parse(ok);
    EXPECT_TRUE(doc.ok()) << ok << ": " << doc.error().message;
  }
}

TEST(Parse, DocumentPresence) {
  // Text that is empty or holds only comments parses without a document, whereas "~" is a document
  // whose root is null.
  EXPECT_FALSE(Parse("")->present());
  EXPECT_FALSE(Parse("# only a comment\n\n")->present());
  EXPECT_TRUE(Parse("~")->present());
  EXPECT_EQ(Parse("~")->root()->kind, Node::Kind::kNull);
  // Only the first document is read, so the unclosed sequence after the separator does no harm. A
  // mapping keeps keys and values in turn among its children, hence two for one pair.
  EXPECT_EQ(Parse("a: 1\n---\nb: [")->root()->children.size(), 2u);
}

// Aliases share nodes: a document that refers to itself must not loop, it is refused.
TEST(Parse, SelfReferenceDoesNotLoop) {
  auto doc = Parse("a: &x [1, 2]\nb: *x\n");
  ASSERT_TRUE(doc.ok());
  // Children 0 to 3 are a, its sequence, b and its value, so this compares the alias with the
  // anchored node.
  EXPECT_EQ(doc->root()->children[3], doc->root()->children[1]);
  std::map<std::string, std::string> m;
  // The parser refuses the loop before any decoding, so the message lacks the unmarshal header and
  // `m` is not touched.
  EXPECT_EQ(DecodeV("v: &x {a: *x}", m, &Decoder::StringMap),
            "yaml: line 1: an alias refers to a value that contains it");
}

// A flow sequence of `n` plain scalars.
std::string Flat(size_t n) {
  // The first scalar is written outside the loop to get the commas right. The sequence itself is a
  // node too, so the text holds n + 1 nodes.
  std::string s = "[x";
  for (size_t i = 1; i < n; ++i) s += ",x";
  return s + "]";
}

TEST(Parse, BoundsOnAliasesAndNesting) {
  using exporter_test::AliasFanOut;
  using exporter_test::Nested;
  const std::string self = "yaml: line 1: an alias refers to a value that contains it";
  // These texts leave out the "yaml: line N: " prefix, since the line differs between rows.
  const std::string deep = "nesting deeper than 64 levels once aliases are followed";
  const std::string many = "more than 100000 nodes once aliases are expanded";
  const std::string ahead = "next value more than 262144 bytes away";
  // Bounds are tested on both sides. Under a key the mapping takes one level, so 63 sequences fit
  // and 64 do not. The alias row reaches 1 + 30 + 40 = 71 levels, though neither part passes 41.
  // Flat(99999) makes exactly 100,000 nodes. For the read-ahead limit, 200 << 10 is 204,800 bytes
  // and passes, while 300 << 10 is 307,200 and fails. An empty error text means the document must
  // parse.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"log: &l {<<: *l}\n", self},
      {"log: &l {<<: [*l]}\n", self},
      {"a: &a [1, *a]\n", self},
      {"a: &a {b: &b {c: *a}}\n", self},
      {"a: &a {<<: &b {<<: *a}}\n", self},
      {"a:\n  b: &b\n    c: [1, *b]\n",
       "yaml: line 3: an alias refers to a value that contains it"},
      {Nested(64), ""},
      {Nested(65), "yaml: line 1: " + deep},
      {"a: " + Nested(63), ""},
      {"a: " + Nested(64), "yaml: line 1: " + deep},
      // Each part within the bound, the alias taking one into the other beyond it.
      {"a: &a " + Nested(40) + "\nb: " + Nested(30, "*a") + "\n", "yaml: line 2: " + deep},
      {"a: &a " + Nested(40) + "\nb: " + Nested(30) + "\n", ""},
      {Flat(99999), ""},
      {Flat(100000), "yaml: line 1: " + many},
      {AliasFanOut(4), ""},
      {AliasFanOut(9), "yaml: line 5: " + many},
      {"a: &a {x: 1, y: [2, 3]}\nb: [*a, *a, *a]\nc: {<<: *a, z: 4}\n", ""},
      // What the parser holds while reading ahead of the last value, many times its size.
      {"a: " + std::string(200 << 10, 'x') + "\n", ""},
      {"a: 1\nb: " + std::string(300 << 10, 'x') + "\n", "yaml: line 2: " + ahead},
      {"a: 1\n" + std::string(1 << 20, '['), "yaml: line 2: " + ahead},
      {std::string(1 << 20, '#') + "\n", "yaml: line 1: " + ahead},
  };
  for (const auto& [text, err] : rows) {
    auto doc = Parse(text);
    // Some rows are a megabyte long, so failure messages show only the start.
    const std::string shown = text.substr(0, 80);
    if (err.empty()) {
      EXPECT_TRUE(doc.ok()) << shown << ": " << doc.error().message;
    } else {
      ASSERT_FALSE(doc.ok()) << shown;
      EXPECT_EQ(doc.error().message, err) << shown;
    }
  }
}

}  // namespace
}  // namespace exporter::yaml
