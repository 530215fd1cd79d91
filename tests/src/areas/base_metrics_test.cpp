/*
 * Checks how metrics are built and sent: baseMetrics::New puts the common labels before a metric's
 * own, collect sends one gauge, and Emit sends one sample for each family of a record. Samples go
 * into a VectorSink and refusals are read from the captured log. Label values are matched to
 * labels by position, so callers pass them in the order of the label list, instance and uri first.
 */
#include "areas/base_metrics.h"

#include <gtest/gtest.h>

#include "areas/table.h"

#include <string>
#include <vector>

#include "src/metrics/areas1_workload.h"

namespace areas {
namespace {

using areas1_test::CountPrefix;
using areas1_test::LogCapture;
using areas1_test::Messages;
using areas1_test::VectorSink;

TEST(BaseMetricsTest, NewPutsInstanceAndUriFirst) {
  struct Case {
    std::vector<std::string> own, want;
  };
  const Case cases[] = {
      {{}, {"instance", "uri"}},
      {{"database"}, {"instance", "uri", "database"}},
      {{"schema", "table"}, {"instance", "uri", "schema", "table"}},
  };
  for (const auto& c : cases) {
    auto m = baseMetrics::New("pg_x", "Help of x.", c.own);
    EXPECT_EQ(m.labels, c.want);
    ASSERT_TRUE(m.desc);
    EXPECT_EQ(m.desc->name, "pg_x");
    EXPECT_EQ(m.desc->help, "Help of x.");
    EXPECT_EQ(m.desc->label_names, c.want);
  }
}

TEST(BaseMetricsTest, CollectSendsAGaugeWithTheLabelValuesByPosition) {
  auto m = baseMetrics::New("pg_table_size_bytes", "Size.", {"schema", "table"});
  VectorSink sink;
  m.collect(sink, {"inst", "u:******//h:1/d", "Sales", "Orders"}, 1234.5);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].desc, m.desc);
  EXPECT_EQ(sink.samples[0].label_values,
            (std::vector<std::string>{"inst", "u:******//h:1/d", "Sales", "Orders"}));
  EXPECT_EQ(sink.samples[0].value, 1234.5);
}

TEST(BaseMetricsTest, RefusedSamplesAreDroppedAndLogged) {
  auto m = baseMetrics::New("pg_locks_by_mode", "Locks.", {"mode"});
  struct Case {
    std::string what;
    std::vector<std::string> values;
  };
  // The metric has three labels, instance, uri and mode, so two values are too few and four too
  // many. The last case has the right count, but the bytes ff and fe never occur in UTF-8.
  const Case cases[] = {
      {"too few values", {"inst", "uri"}},
      {"too many values", {"inst", "uri", "a", "b"}},
      {"invalid UTF-8", {"inst", "uri", std::string("bad\xff\xfe")}},
  };
  for (const auto& c : cases) {
    VectorSink sink;
    // Limits the count below to lines logged in this round.
    size_t mark = LogCapture::Get().Mark();
    // The views point into c.values, which outlives the call.
    const std::vector<std::string_view> values(c.values.begin(), c.values.end());
    m.collect(sink, values, 1);
    EXPECT_TRUE(sink.samples.empty()) << c.what;
    EXPECT_EQ(CountPrefix(Messages(mark), "Failed to create metric pg_locks_by_mode: "), 1u)
        << c.what;
  }
  // A good sample still goes through afterwards.
  VectorSink sink;
  m.collect(sink, {"inst", "uri", "ShareLock"}, 2);
  EXPECT_EQ(sink.samples.size(), 1u);
}

struct Rec {
  std::string schema;
  std::string name;
  int64_t a = 0;
  int64_t b = 0;
};

// Entries with only a name and a member are plain columns; those that also give a metric name and
// help make a family.
constexpr areas::Row<Rec> kRecColumns[] = {
    {"schema", &Rec::schema},
    {"name", &Rec::name},
    {"a", &Rec::a, "pg_rec_a", "A."},
    {"b", &Rec::b, "pg_rec_b", "B.", areas::Fallback::kBasic, {"schema"}},  // without `name`
};

TEST(BaseMetricsTest, EmitSendsEachFamilyOfARecordOrDropsEachWithItsOwnLine) {
  const auto families = areas::NewFamilies<Rec>(kRecColumns, {"schema", "name"});
  struct Case {
    std::string what, name;
    size_t sent;     // samples that go through
    size_t dropped;  // "Failed to create metric" lines
  };
  // The bad name costs pg_rec_a its sample, as that family carries `name`; pg_rec_b carries only
  // `schema` and still goes out, hence one sent and one dropped.
  const Case cases[] = {
      {"valid", "orders", 2, 0},
      {"invalid UTF-8 in the own label", std::string("bad\xff"), 1, 1},
  };
  for (const auto& c : cases) {
    VectorSink sink;
    const size_t mark = LogCapture::Get().Mark();
    const Rec r{"public", c.name, 7, 9};
    areas::Emit(sink, families, r, {"inst", "uri", r.schema, r.name});
    EXPECT_EQ(sink.samples.size(), c.sent) << c.what;
    EXPECT_EQ(CountPrefix(Messages(mark), "Failed to create metric pg_rec_a: "), c.dropped)
        << c.what;
    // The family without that label never carries the bad value.
    ASSERT_FALSE(sink.samples.empty()) << c.what;
    // Families are sent in column order, so pg_rec_b is last whether or not pg_rec_a went through.
    EXPECT_EQ(sink.samples.back().desc->name, "pg_rec_b");
    EXPECT_EQ(sink.samples.back().label_values,
              (std::vector<std::string>{"inst", "uri", "public"}));
    EXPECT_EQ(sink.samples.back().value, 9);
  }
  // A bad instance label drops every family, each with its line.
  VectorSink sink;
  const size_t mark = LogCapture::Get().Mark();
  // The byte c3 opens a two-byte sequence that never ends, so the instance value is invalid UTF-8,
  // and both families carry it.
  areas::Emit(sink, families, Rec{"s", "t", 1, 2}, {std::string_view("\xc3"), "uri", "s", "t"});
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(CountPrefix(Messages(mark), "Failed to create metric pg_rec_"), 2u);
}

}  // namespace
}  // namespace areas
