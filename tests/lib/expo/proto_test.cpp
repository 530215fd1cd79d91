/*
 * Samples go through a registry's Gather, and the resulting families through one of three
 * encoders: length-delimited binary, multi-line protobuf text, or one line of text per family. The
 * output is parsed back with the protobuf library and compared with messages that Expected builds
 * from the same gathered families. Since both sides of that comparison start from Gather, some
 * tests also check literal names, labels and values. For the binary form the bytes themselves are
 * compared too, against the library's own serialisation behind a varint length.
 */
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <span>

#include "delimited.h"
#include "expo/encode.h"
#include "expo/metrics.pb.h"
#include "fixtures.h"

namespace {

using expo_test::DecodeDelimited;

namespace pb = io::prometheus::client;
using expo::MetricType;
using expo::NewDesc;
using expo_test::Counter;
using expo_test::Gauge;
using expo_test::RegistryOf;

// Families and label names are deliberately given out of name order: pg_b_family comes before
// pg_a_family, and datname is listed last. The tests can then see that gathering sorts both.
std::vector<expo::Family> SampleFamilies() {
  auto a = NewDesc("pg_b_family", "Help with \"quotes\", \\ and\nnewline.",
                   {"instance", "uri", "datname"});
  auto b = NewDesc("pg_a_family", "", {});
  auto c = NewDesc("pg_c_long", std::string(300, 'h'), {"k"});
  std::vector<expo::Sample> samples = {
      Gauge(a, {"main", "host=h", "db\"\\\n"}, 1.5),
      Gauge(a, {"main", "host=h", "grüße"}, -0.0),
      Gauge(a, {"main", "host=h", ""}, std::numeric_limits<double>::infinity()),
      Gauge(b, {}, 0),
  };
  for (int i = 0; i < 200; ++i) {
    // The label length encodes the value: 150 letters go with 150 * 1e10. A reader can so check
    // each sample from its own label, and from 128 letters on the length takes two varint bytes.
    // For i = 0 the label value is empty.
    samples.push_back(Gauge(c, {std::string(static_cast<size_t>(i), 'v')}, i * 1e10));
  }
  auto fams = RegistryOf(std::move(samples))->Gather();
  EXPECT_TRUE(fams.ok());
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed Gather yields no
  // families here and the size assertion in the caller stops the test.
  return fams.ok() ? *fams : std::vector<expo::Family>{};
}

// The message a scraper must read for family `f` of type `type`, built field by field with the
// generated API.
pb::MetricFamily Expected(const expo::Family& f, pb::MetricType type = pb::GAUGE) {
  // Every field is set explicitly, even an empty help or a zero value, because the comparison
  // tells a field that is present from one that is absent.
  pb::MetricFamily mf;
  mf.set_name(f.name);
  mf.set_help(f.help);
  mf.set_type(type);
  for (const auto& s : f.samples) {
    auto* m = mf.add_metric();
    for (size_t i = 0; i < f.label_names.size(); ++i) {
      auto* l = m->add_label();
      l->set_name(f.label_names[i]);
      // Name and value are paired through the family's index i, which follows the sorted label
      // names and not the order NewDesc was given.
      l->set_value(std::string(f.Label(s, i)));
    }
    if (type == pb::COUNTER) {
      m->mutable_counter()->set_value(s.value);
    } else {
      m->mutable_gauge()->set_value(s.value);
    }
  }
  return mf;
}

// Families of both types, as the cases of TypedFamilies list them.
struct TypedCase {
  const char* name;
  MetricType type;
  pb::MetricType wire;
};
// Keep the entries sorted by name: the tests pair kTyped[i] with the i-th gathered family.
const TypedCase kTyped[] = {
    {"pg_a_total", MetricType::kCounter, pb::COUNTER},
    {"pg_b_level", MetricType::kGauge, pb::GAUGE},
    {"pg_c_seconds_total", MetricType::kCounter, pb::COUNTER},
};

// One family per case, gathered, in name order: a zero, a large and a negative value each, and
// one family whose help and labels need multi-byte lengths.
std::vector<expo::Family> TypedFamilies() {
  std::vector<expo::Sample> samples;
  for (const TypedCase& c : kTyped) {
    const bool long_one = std::string(c.name) == "pg_c_seconds_total";
    auto d = NewDesc(c.name, long_one ? std::string(200, 'h') : "h", {"k"}, c.type);
    // With 150 letters plus the number, the label value passes 127 bytes, the most a one-byte
    // varint length can state; the help of 200 bytes does too.
    const std::string v = long_one ? std::string(150, 'v') : "v";
    for (const double value : {0.0, 3e15, -2.5}) {
      // Appending the value to the label, as in "v-2.500000", keeps the three label sets of a
      // family distinct and lets a test check that each value stayed with its own label.
      auto s = c.type == MetricType::kCounter ? Counter(d, {v + std::to_string(value)}, value)
                                              : Gauge(d, {v + std::to_string(value)}, value);
      samples.push_back(std::move(s));
    }
  }
  auto fams = RegistryOf(std::move(samples))->Gather();
  EXPECT_TRUE(fams.ok());
  return fams.ok() ? *fams : std::vector<expo::Family>{};
}

// A counter family says so and holds each value in a Counter message, a gauge family in a Gauge
// message: read back with the generated classes, and byte for byte what the library writes.
TEST(Delimited, EachFamilyHoldsItsValuesInTheMessageOfItsType) {
  const auto fams = TypedFamilies();
  ASSERT_EQ(fams.size(), std::size(kTyped));
  std::string data;
  expo::EncodeDelimited(fams, data);
  const auto decoded = DecodeDelimited(data);
  ASSERT_EQ(decoded.size(), std::size(kTyped));
  std::string want;
  for (size_t i = 0; i < std::size(kTyped); ++i) {
    const TypedCase& c = kTyped[i];
    SCOPED_TRACE(c.name);
    const pb::MetricFamily& mf = decoded[i];
    EXPECT_EQ(mf.name(), c.name);
    EXPECT_TRUE(mf.has_type());  // written even for COUNTER, the field's default
    EXPECT_EQ(mf.type(), c.wire);
    ASSERT_EQ(mf.metric_size(), 3);
    // Collected as a set because samples come out in label order, not in the order they were
    // added.
    std::multiset<double> values;
    for (const pb::Metric& m : mf.metric()) {
      EXPECT_EQ(m.has_counter(), c.wire == pb::COUNTER) << m.ShortDebugString();
      EXPECT_EQ(m.has_gauge(), c.wire == pb::GAUGE) << m.ShortDebugString();
      const bool has_value =
          c.wire == pb::COUNTER ? m.counter().has_value() : m.gauge().has_value();
      EXPECT_TRUE(has_value) << "zero is still sent";
      const double v = c.wire == pb::COUNTER ? m.counter().value() : m.gauge().value();
      // Dropping the leading v's, one or 150 of them, leaves the number the label was made from.
      EXPECT_EQ(m.label(0).value().substr(m.label(0).value().find_first_not_of('v')),
                std::to_string(v));
      values.insert(v);
    }
    EXPECT_EQ(values, (std::multiset<double>{-2.5, 0, 3e15}));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(mf, Expected(fams[i], c.wire)))
        << mf.ShortDebugString();

    const std::string body = Expected(fams[i], c.wire).SerializeAsString();
    uint8_t prefix[10];
    // The call returns the position after the last byte written, so end - prefix is the length of
    // the varint: a body of 300 bytes gets the two bytes AC 02. A 32-bit varint takes at most
    // five, so the buffer is ample.
    const auto* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(body.size()), prefix);
    want.append(reinterpret_cast<const char*>(prefix), end - prefix);
    want += body;
  }
  EXPECT_EQ(data, want);
}

// The protobuf text notations name the type and the value's message of each family.
TEST(ProtoText, EachFamilyHasItsType) {
  const auto fams = TypedFamilies();
  ASSERT_EQ(fams.size(), std::size(kTyped));
  for (size_t i = 0; i < std::size(kTyped); ++i) {
    const TypedCase& c = kTyped[i];
    SCOPED_TRACE(c.name);
    // A text parse fills a single message, so each family is encoded by itself.
    const auto one = std::span(&fams[i], 1);
    std::string text, compact;
    expo::EncodeProtoText(one, text);
    expo::EncodeProtoCompact(one, compact);
    for (const std::string* t : {&text, &compact}) {
      pb::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*t, &mf)) << *t;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(mf, Expected(fams[i], c.wire)))
          << mf.ShortDebugString();
    }
    const bool counter = c.wire == pb::COUNTER;
    EXPECT_NE(compact.find(counter ? " type: COUNTER " : " type: GAUGE "), std::string::npos)
        << compact;
    // Neither help nor labels contain these words, so a match could only be a value message of the
    // wrong type.
    EXPECT_EQ(compact.find(counter ? "gauge {" : "counter {"), std::string::npos) << compact;
  }
}

TEST(Delimited, DecodesBackToTheGatheredFamilies) {
  const auto fams = SampleFamilies();
  ASSERT_EQ(fams.size(), 3u);
  std::string data;
  expo::EncodeDelimited(fams, data);
  const auto decoded = DecodeDelimited(data);
  ASSERT_EQ(decoded.size(), fams.size());

  // First by name, although its sample was added after those of pg_b_family.
  EXPECT_EQ(decoded[0].name(), "pg_a_family");
  EXPECT_TRUE(decoded[0].has_help());
  EXPECT_EQ(decoded[0].help(), "");
  EXPECT_EQ(decoded[0].type(), pb::GAUGE);
  ASSERT_EQ(decoded[0].metric_size(), 1);
  EXPECT_EQ(decoded[0].metric(0).label_size(), 0);
  EXPECT_TRUE(decoded[0].metric(0).gauge().has_value());  // zero is still sent
  EXPECT_FALSE(decoded[0].metric(0).has_timestamp_ms());

  const auto& b = decoded[1];
  EXPECT_EQ(b.name(), "pg_b_family");
  EXPECT_EQ(b.help(), "Help with \"quotes\", \\ and\nnewline.");
  ASSERT_EQ(b.metric_size(), 3);
  // The other two labels are equal in all three samples, so datname decides the order, compared by
  // bytes: "" before "db" before "grüße". The values added as 1.5, -0.0, infinity therefore come
  // back as infinity, 1.5, -0.0.
  const char* want_db[] = {"", "db\"\\\n", "grüße"};
  for (int i = 0; i < 3; ++i) {
    const auto& m = b.metric(i);
    ASSERT_EQ(m.label_size(), 3);
    EXPECT_EQ(m.label(0).name(), "datname");
    EXPECT_EQ(m.label(0).value(), want_db[i]);
    EXPECT_EQ(m.label(1).name(), "instance");
    EXPECT_EQ(m.label(1).value(), "main");
    EXPECT_EQ(m.label(2).name(), "uri");
    EXPECT_EQ(m.label(2).value(), "host=h");
  }
  EXPECT_EQ(b.metric(0).gauge().value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(b.metric(1).gauge().value(), 1.5);
  // Negative zero equals zero in a comparison, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(b.metric(2).gauge().value()));

  // Long help and label values need multi-byte length prefixes.
  const auto& c = decoded[2];
  EXPECT_EQ(c.help(), std::string(300, 'h'));
  ASSERT_EQ(c.metric_size(), 200);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(c.metric(i).gauge().value(),
              static_cast<double>(c.metric(i).label(0).value().size()) * 1e10);
  }

  for (size_t i = 0; i < fams.size(); ++i) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded[i], Expected(fams[i])))
        << decoded[i].ShortDebugString();
  }
}

// The bytes equal what the protobuf library itself serialises for the same messages.
TEST(Delimited, BytesMatchTheLibrarySerialisation) {
  const auto fams = SampleFamilies();
  std::string want;
  for (const auto& f : fams) {
    const std::string body = Expected(f).SerializeAsString();
    uint8_t prefix[10];
    const auto* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(body.size()), prefix);
    want.append(reinterpret_cast<const char*>(prefix), end - prefix);
    want += body;
  }
  std::string got;
  expo::EncodeDelimited(fams, got);
  // Equal bytes also pin down field order and the form of the lengths, differences that a parser
  // would accept without notice.
  EXPECT_EQ(got, want);
}

TEST(ProtoText, EachFamilyReadsBack) {
  const auto fams = SampleFamilies();
  std::string text;
  expo::EncodeProtoText(fams, text);
  // Top-level fields start a line unindented; every family begins with its name.
  std::vector<std::string> chunks;
  size_t pos = 0;
  while (pos < text.size()) {
    // The match needs "name: " right after a line break, so the indented names inside label blocks
    // do not split a family, nor does the line break in the sample help, which is written escaped.
    size_t next = text.find("\nname: ", pos + 1);
    // Stepping over the line break leaves it with the earlier chunk, so the next one starts at
    // "name:". With a match at 40, this chunk ends before 41 and the next begins there. Without a
    // match the rest of the text is the last chunk.
    next = next == std::string::npos ? text.size() : next + 1;
    chunks.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  ASSERT_EQ(chunks.size(), fams.size());
  for (size_t i = 0; i < fams.size(); ++i) {
    // The brace closes the last metric, and a blank line ends each family, the last one included.
    EXPECT_EQ(chunks[i].substr(chunks[i].size() - 3), "}\n\n") << "family " << i;
    pb::MetricFamily mf;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(chunks[i], &mf)) << chunks[i];
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(mf, Expected(fams[i])));
  }
}

TEST(ProtoCompact, OneLinePerFamily) {
  auto d = NewDesc("pg_one", "h", {"k"});
  auto fams = RegistryOf({Gauge(d, {"v"}, 1), Gauge(d, {"w"}, 0.25)})->Gather();
  ASSERT_TRUE(fams.ok());
  std::string text;
  expo::EncodeProtoCompact(*fams, text);
  // Compared literally to fix the spacing and the number format, which parsing would not check: 1
  // is written without a fraction.
  EXPECT_EQ(text,
            "name: \"pg_one\" help: \"h\" type: GAUGE metric { label { name: \"k\" value: \"v\" } "
            "gauge { value: 1 } } metric { label { name: \"k\" value: \"w\" } gauge { value: "
            "0.25 } }\n");

  const auto all = SampleFamilies();
  std::string lines;
  expo::EncodeProtoCompact(all, lines);
  size_t pos = 0;
  for (const auto& f : all) {
    // Cutting at the first line break works only if the encoder escapes those within values. The
    // sample help and one label contain a raw one, so an unescaped break would leave a fragment
    // that fails to parse.
    const size_t nl = lines.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    pb::MetricFamily mf;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(lines.substr(pos, nl - pos), &mf));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(mf, Expected(f)));
    pos = nl + 1;
  }
  // Nothing may follow the line break of the last family.
  EXPECT_EQ(pos, lines.size());
}

}  // namespace
