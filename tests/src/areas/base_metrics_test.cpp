#include "areas/base_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/metrics/areas1_workload.h"

namespace metrics {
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
  const Case cases[] = {
      {"too few values", {"inst", "uri"}},
      {"too many values", {"inst", "uri", "a", "b"}},
      {"invalid UTF-8", {"inst", "uri", std::string("bad\xff\xfe")}},
  };
  for (const auto& c : cases) {
    VectorSink sink;
    size_t mark = LogCapture::Get().Mark();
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

}  // namespace
}  // namespace metrics
