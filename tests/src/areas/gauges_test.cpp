/*
 * Checks how a table of rows over a record becomes gauge descriptors and then samples. One table,
 * kEveryShape, has rows for scalars, labels, maps and item lists, and one filled Record gives it
 * values; the tests build gauges from the table with NewGauges, then hand them and a record to
 * SendGauges. A RecordingSink copies what arrives into plain Seen values, so the expected output
 * is one ordered list compared whole. A second table breaks the rule on interleaved rows and has
 * to be refused.
 */
#include "areas/gauges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace areas {
namespace {

// An element of the record's collections. An empty spare yields no sample at all, while busy
// yields 1 or 0.
struct Item {
  std::string name;
  std::string kind;
  int64_t size = 0;
  std::optional<double> spare;
  bool busy = false;
};

struct Record {
  bool up = false;
  std::string version;
  double seconds = 0;
  std::map<std::string, int64_t> counts;
  std::vector<Item> rows;
  std::map<std::string, Item> by_name;
  int64_t total = 0;
};

// What a sample looked like when it was sent: family, own label values, value.
struct Seen {
  std::string family;
  std::vector<std::string> own;
  double value;
  bool operator==(const Seen&) const = default;
};

class RecordingSink : public expo::SampleSink {
 public:
  void Send(expo::Sample s) override {
    EXPECT_EQ(s.label_values.at(0), "inst");
    EXPECT_EQ(s.label_values.at(1), "uri");
    seen.push_back({s.desc->name, {s.label_values.begin() + 2, s.label_values.end()}, s.value});
  }
  std::vector<Seen> seen;
};

Record Sample() {
  Record r;
  r.up = true;
  r.version = "15.4";
  r.seconds = 2.5;
  // The keys are written out of order, so the expected a before b can only come from the map's own
  // ordering.
  r.counts = {{"b", 2}, {"a", 1}};
  r.rows = {{"x", "p", 10, std::nullopt, true}, {"y", "l", 20, 7.5, false}};
  // k2 has no spare, so its turn in the interleaved pair yields one sample instead of two.
  r.by_name = {{"k2", {"k2", "", 4, std::nullopt, false}}, {"k1", {"k1", "", 3, 1, false}}};
  r.total = 30;
  return r;
}

// Row order matters: the sample test expects its output in this order, and named_spare has to
// follow named_size, whose by_name items it shares. Only up is marked kSend, so it is the one row
// left when the record is unanswered.
constexpr Row<Record> kEveryShape[] = {
    {.value = Value<&Record::up>,
     .family = "up",
     .help = "Up.",
     .order = Order::kAfter,
     .unanswered = Unanswered::kSend},
    {.value = Labelled<&Record::version>,
     .family = "version",
     .help = "Version.",
     .labels = {"version"}},
    {.value = Value<&Record::seconds>, .family = "seconds", .help = "Seconds."},
    {.value = PerKey<&Record::counts>, .family = "counts", .help = "Counts.", .labels = {"name"}},
    {.value = PerRow<&Record::rows, &Item::size, &Item::name, &Item::kind>,
     .family = "row_size",
     .help = "Size.",
     .labels = {"name", "kind"}},
    {.value = PerRow<&Record::rows, &Item::spare, &Item::name>,
     .family = "row_spare",
     .help = "Spare.",
     .labels = {"name"}},
    {.value = PerRow<&Record::rows, &Item::busy, &Item::name>,
     .family = "row_busy",
     .help = "Busy.",
     .labels = {"name"}},
    {.value = PerRow<&Record::by_name, &Item::size, &Item::name>,
     .family = "named_size",
     .help = "Size.",
     .labels = {"name"}},
    {.value = PerRow<&Record::by_name, &Item::spare, &Item::name>,
     .family = "named_spare",
     .help = "Spare.",
     .labels = {"name"},
     .order = Order::kInterleaved},
    {.value = Value<&Record::total>, .family = "total", .help = "Total."},
};
static_assert(GaugeTableSound(Table<Record>(kEveryShape)));

// The second row asks to be interleaved with the first but walks by_name where the first walks
// rows.
constexpr Row<Record> kInterleavedOverOtherItems[] = {
    {.value = PerRow<&Record::rows, &Item::size, &Item::name>,
     .family = "row_size",
     .help = "Size.",
     .labels = {"name"}},
    {.value = PerRow<&Record::by_name, &Item::size, &Item::name>,
     .family = "named_size",
     .help = "Size.",
     .labels = {"name"},
     .order = Order::kInterleaved},
};

// A table whose interleaved rows walk other items is refused when its descriptors are built.
TEST(GaugesTest, InterleavedRowsMustWalkTheSameItems) {
  EXPECT_TRUE(GaugeTableSound(Table<Record>(kEveryShape)));
  EXPECT_FALSE(GaugeTableSound(Table<Record>(kInterleavedOverOtherItems)));
  EXPECT_THROW(NewGauges<Record>(kInterleavedOverOtherItems), std::logic_error);
}

TEST(GaugesTest, DescriptorsFollowTheTable) {
  auto gauges = NewGauges<Record>(kEveryShape);
  // Fatal on a mismatch, because the loop indexes the table by the gauge's position.
  ASSERT_EQ(gauges.size(), std::size(kEveryShape));
  for (size_t i = 0; i < gauges.size(); ++i) {
    EXPECT_EQ(gauges[i].metric.desc->name, kEveryShape[i].family);
    std::vector<std::string> want = {"instance", "uri"};
    for (const char* l : kEveryShape[i].labels) {
      // Unused places in a row's label list are null and are skipped, so a row with one label
      // gives instance, uri and that label.
      if (l) want.emplace_back(l);
    }
    EXPECT_EQ(gauges[i].metric.labels, want) << kEveryShape[i].family;
  }
}

TEST(GaugesTest, SamplesOfEveryShapeInTableOrder) {
  auto gauges = NewGauges<Record>(kEveryShape);
  const std::vector<Seen> want = {
      {"up", {}, 1},
      {"version", {"15.4"}, 1},
      {"seconds", {}, 2.5},
      {"counts", {"a"}, 1},
      {"counts", {"b"}, 2},
      {"row_size", {"x", "p"}, 10},
      {"row_size", {"y", "l"}, 20},
      {"row_spare", {"y"}, 7.5},  // x has none
      {"row_busy", {"x"}, 1},
      {"row_busy", {"y"}, 0},
      // Interleaved: each map row's two samples together, rows in key order.
      {"named_size", {"k1"}, 3},
      {"named_spare", {"k1"}, 1},
      {"named_size", {"k2"}, 4},
      {"total", {}, 30},
  };
  struct Case {
    const char* what;
    bool answered;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {"answered", true, want},
      {"unanswered: only the rows marked to go out", false, {{"up", {}, 1}}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // The return value is the number of samples sent: 14 when answered, 1 when not.
    EXPECT_EQ(SendGauges(&sink, gauges, Sample(), "inst", "uri", c.answered), c.want.size())
        << c.what;
    EXPECT_EQ(sink.seen, c.want) << c.what;
  }
}

TEST(GaugesTest, AnEmptyRecordSendsItsScalarsOnly) {
  auto gauges = NewGauges<Record>(kEveryShape);
  RecordingSink sink;
  // Empty collections give no samples, but an empty version still goes out as a sample of 1 with
  // an empty label.
  const std::vector<Seen> want = {
      {"up", {}, 0}, {"version", {""}, 1}, {"seconds", {}, 0}, {"total", {}, 0}};
  EXPECT_EQ(SendGauges(&sink, gauges, Record{}, "inst", "uri"), want.size());
  EXPECT_EQ(sink.seen, want);
}

}  // namespace
}  // namespace areas
