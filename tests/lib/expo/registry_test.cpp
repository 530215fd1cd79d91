/*
 * Tests the way from a collector's samples to the reply: checks of label values and descriptors,
 * Registry::Register, Registry::Gather and ServeMetrics. Collectors are mostly lambdas that push
 * samples into a sink; gathering groups these into families by name, sorts labels and samples, and
 * either returns all families or fails with all problems found. Error texts are compared in full
 * where the wording is part of the contract. The later tests compare gatherings that can reuse
 * work, such as shared rows, earlier sort orders and recycled storage, with a simple model or with
 * a fresh registry, so that reuse may not alter the outcome.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "expo/encode.h"
#include "expo/handler.h"
#include "expo/names.h"
#include "fixtures.h"

namespace {

using expo::NewDesc;
using expo_test::FuncCollector;
using expo_test::Gauge;
using expo_test::RawSample;
using expo_test::RegistryOf;

// Opens the body of each 500 reply; the error message and one newline follow it.
const std::string kPrefix = "An error has occurred while serving metrics:\n\n";

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The last two cases put the interesting bytes behind 16 and 8 plain ones, so a check that skips
  // over ASCII in blocks must still look at what follows. The final literal is split because a hex
  // escape takes in all hex digits after it: written in one piece, \xac would swallow the "abcdef"
  // that follows.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xe2\x82\xac", true},              // euro sign
      {"\xf0\x9f\x98\x80", true},          // four bytes
      {"\xc3\xa4\xc3\xb6\xc3\xbc", true},  // umlauts
      {"\xef\xbf\xbf", true},              // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xff", false},
      {"\x80", false},                  // lone continuation
      {"\xc0\xaf", false},              // overlong slash
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},      // overlong, four bytes
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xe2\x82", false},              // truncated
      {"abcdefghijklmnop\xff", false},  // after a run of plain bytes
      {"abcdefgh\xe2\x82\xac"
       "abcdefgh",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(expo::ValidUtf8(c.text), c.valid) << expo::Quote(c.text);
}

// NewConstGauge checks a sample before it is ever sent. The number of values must equal the number
// of labels of the descriptor, and each value must be valid UTF-8; an empty value is fine. The
// error names the labels and values so that the faulty call can be found.
TEST(NewConstGauge, RefusesWrongCardinalityAndBadUtf8) {
  auto d = NewDesc("pg_x", "h", {"instance", "uri"});
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"a", "b"}, ""},
      {{"", "\xe2\x82\xac"}, ""},
      {{"a"},
       "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
       "\"uri\"] but 1 values [\"a\"] were provided"},
      {{"a", "b", "c"},
       "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
       "\"uri\"] but 3 values [\"a\" \"b\" \"c\"] were provided"},
      {{},
       "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
       "\"uri\"] but 0 values [] were provided"},
      {{"a", "bad\xff"}, "label value \"bad\\xff\" is not valid UTF-8"},
      {{"\xed\xa0\x80", "b"}, "label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto s = expo::NewConstGauge(d, 4.5, c.values);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_EQ(s->label_values, c.values);
      EXPECT_EQ(s->value, 4.5);
      // The sample refers to the very descriptor it was given, not to an equal one.
      EXPECT_EQ(s->desc, d);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
  // A null descriptor gives an error result, even though the value list is empty and there is
  // nothing to count.
  EXPECT_FALSE(expo::NewConstGauge(nullptr, 1, {}).ok());
}

// Each gathering problem, with the exact body of the failure reply.
TEST(Gather, EachErrorFailsTheReplyWithItsText) {
  // The three pg_y descriptors share a name: k2 differs from k1 only in its help, kj only in its
  // labels. RawSample stands in below where NewConstGauge would refuse the values, so that the
  // registry's own checks are reached.
  auto iu = NewDesc("pg_x", "h", {"instance", "uri"});
  auto k1 = NewDesc("pg_y", "one", {"k"});
  auto k2 = NewDesc("pg_y", "two", {"k"});
  auto kj = NewDesc("pg_y", "one", {"k", "j"});
  struct Case {
    const char* name;
    // Used as the whole Collect step of a collector that is alone in its registry.
    std::function<void(expo::SampleSink&)> send;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate",
       [&](auto& s) {
         s.Send(Gauge(iu, {"a", "u"}, 1));
         // The first sample is accepted and the second is at fault, so the message shows value 2.
         s.Send(Gauge(iu, {"a", "u"}, 2));
       },
       "collected metric \"pg_x\" { label:<name:\"instance\" value:\"a\" > label:<name:\"uri\" "
       "value:\"u\" > gauge:<value:2 > } was collected before with the same name and label "
       "values"},
      {"other help",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         // The help seen first becomes the family's help, and the later sample is the one
         // reported.
         s.Send(Gauge(k2, {"b"}, 2));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"b\" > gauge:<value:2 > } has help "
       "\"two\" but should have \"one\""},
      {"other label names",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         // The message lists the labels by name, j before k, although the descriptor has them the
         // other way round.
         s.Send(Gauge(kj, {"b", "y"}, 0.5));
       },
       "collected metric \"pg_y\" { label:<name:\"j\" value:\"y\" > label:<name:\"k\" value:\"b\" "
       "> gauge:<value:0.5 > } has label dimensions inconsistent with previously collected "
       "metrics in the same metric family"},
      {"label value not UTF-8",
       [&](auto& s) {
         // The same byte shows up twice in the message: in octal, \377, within the rendered
         // metric, and in hex, \xff, where the value is quoted. The literal is split because \xffb
         // would be read as a single escape.
         s.Send(RawSample(k1,
                          {"a\xff"
                           "b"},
                          1));
       },
       "collected metric \"pg_y\" { label:<name:\"k\" value:\"a\\377b\" > gauge:<value:1 > } has "
       "a label named \"k\" whose value is not valid UTF-8: \"a\\xffb\""},
      {"wrong number of label values", [&](auto& s) { s.Send(RawSample(iu, {"a"}, 1)); },
       "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
       "\"uri\"] but 1 values [\"a\"] were provided"},
      {"invalid metric name", [&](auto& s) { s.Send(Gauge(NewDesc("pg-x", "h", {}), {}, 1)); },
       "collected metric \"pg-x\" { gauge:<value:1 > } cannot be exposed: \"pg-x\" is not a "
       "valid metric name"},
      {"metric name starting with a digit",
       [&](auto& s) { s.Send(Gauge(NewDesc("1pg", "h", {}), {}, 1)); },
       "collected metric \"1pg\" { gauge:<value:1 > } cannot be exposed: \"1pg\" is not a valid "
       "metric name"},
      {"invalid label name",
       [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "h", {"1k"}), {"v"}, 1)); },
       "collected metric \"pg_z\" { label:<name:\"1k\" value:\"v\" > gauge:<value:1 > } cannot be "
       "exposed: \"1k\" is not a valid label name for metric \"pg_z\""},
      {"reserved label name",
       [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "h", {"__name__"}), {"v"}, 1)); },
       "collected metric \"pg_z\" { label:<name:\"__name__\" value:\"v\" > gauge:<value:1 > } "
       "cannot be exposed: \"__name__\" is not a valid label name for metric \"pg_z\""},
      {"repeated label name",
       [&](auto& s) {
         // Both labels are named k, so they cannot be told apart once sorted; the descriptor is
         // refused although the two values differ.
         s.Send(Gauge(NewDesc("pg_z", "h", {"k", "k"}), {"v", "w"}, 1));
       },
       "collected metric \"pg_z\" { label:<name:\"k\" value:\"v\" > label:<name:\"k\" value:\"w\" "
       "> gauge:<value:1 > } cannot be exposed: duplicate label name \"k\" for metric \"pg_z\""},
      {"help not UTF-8", [&](auto& s) { s.Send(Gauge(NewDesc("pg_z", "bad\xc0", {}), {}, 1)); },
       "collected metric \"pg_z\" { gauge:<value:1 > } cannot be exposed: help text of metric "
       "\"pg_z\" is not valid UTF-8"},
      {"no descriptor", [&](auto& s) { s.Send(expo::Sample{}); },
       "collected a sample without a descriptor"},
      {"collector throws",
       [&](auto& s) {
         s.Send(Gauge(k1, {"a"}, 1));
         // The sample sent before the exception does not save the gathering: the exception becomes
         // an ordinary gathering error with its what() text.
         throw std::runtime_error("boom");
       },
       "collector failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so that no descriptor or family of an earlier case has a say
    // in the result.
    expo::Registry reg;
    ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>(c.send)).ok());
    expo::GatherErrors errs;
    auto fams = reg.Gather(&errs);
    ASSERT_FALSE(fams.ok());
    // A single problem is reported as its bare text, without the "error(s) occurred" heading that
    // several problems get.
    EXPECT_EQ(fams.error().message, c.error);
    EXPECT_EQ(errs.errors, std::vector<std::string>{c.error});

    // The failure reply does not follow the negotiation: whether text or protobuf is asked for,
    // and although gzip is offered, it is plain uncompressed text.
    for (const char* accept : {"",
                               "application/vnd.google.protobuf;proto=io.prometheus.client."
                               "MetricFamily;encoding=delimited"}) {
      auto reply = expo::ServeMetrics(reg, accept, "gzip");
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.body, kPrefix + c.error + "\n");
      using H = std::vector<std::pair<std::string, std::string>>;
      // The header list is compared as a whole, so a stray Content-Encoding would show up here.
      EXPECT_EQ(reply.headers, (H{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
    }
  }
}

// Gathering goes on after a problem and reports them all together. The expected order is not the
// order of sending: the sample with the wrong label count comes first, then the duplicates family
// by family in name order, pg_w before pg_x, and in sending order within a family.
TEST(Gather, CollectsEveryErrorBeforeFailing) {
  auto iu = NewDesc("pg_x", "h", {"instance", "uri"});
  auto other = NewDesc("pg_w", "h", {"k"});
  auto reg = RegistryOf({
      Gauge(iu, {"a", "u"}, 1),
      RawSample(iu, {"a"}, 9),
      Gauge(other, {"k1"}, 1),
      Gauge(iu, {"a", "u"}, 2),
      Gauge(other, {"k1"}, 3),
      Gauge(iu, {"a", "u"}, 4),
      Gauge(iu, {"b", "u"}, 5),
  });
  const std::string dup_x =
      "collected metric \"pg_x\" { label:<name:\"instance\" value:\"a\" > label:<name:\"uri\" "
      "value:\"u\" > gauge:<value:%V > } was collected before with the same name and label values";
  // Fills the value into a copy of the template, since the two duplicates of pg_x differ only in
  // that number. Value 1 is not reported, as it was the first with those labels.
  auto with = [](std::string s, const char* v) { return s.replace(s.find("%V"), 2, v); };
  const std::vector<std::string> want = {
      "inconsistent label cardinality: \"pg_x\" has 2 variable labels named [\"instance\" "
      "\"uri\"] but 1 values [\"a\"] were provided",
      "collected metric \"pg_w\" { label:<name:\"k\" value:\"k1\" > gauge:<value:3 > } was "
      "collected before with the same name and label values",
      with(dup_x, "2"),
      with(dup_x, "4"),
  };
  expo::GatherErrors errs;
  auto fams = reg->Gather(&errs);
  ASSERT_FALSE(fams.ok());
  EXPECT_EQ(errs.errors, want);
  std::string joined = "4 error(s) occurred:";
  for (const auto& e : want) joined += "\n* " + e;
  EXPECT_EQ(fams.error().message, joined);
  auto reply = expo::ServeMetrics(*reg, "", "");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, kPrefix + joined + "\n");
}

// Having nothing to say is a success: the reply has status 200 and an empty body, both without
// collectors and with one that sends nothing.
TEST(Gather, EmptyRegistryAndCollectorsWithoutSamples) {
  expo::Registry reg;
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.ok());
  EXPECT_TRUE(fams->empty());
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([](auto&) {})).ok());
  auto reply = expo::ServeMetrics(reg, "", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}

TEST(Gather, CollectorsRunInRegistrationOrderAndEveryGathering) {
  expo::Registry reg;
  std::vector<int> calls;
  auto d = NewDesc("pg_n", "h", {"c"});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&calls, d, i](auto& s) {
                     calls.push_back(i);
                     // The labels run against the registration order: collector 2 sends c="0" with
                     // value 2. Its sample must therefore come first after sorting, while calls
                     // still shows 0, 1, 2.
                     s.Send(Gauge(d, {std::to_string(2 - i)}, i));
                   }))
                    .ok());
  }
  // The second round shows that each gathering runs the collectors anew and starts without the
  // samples of the first; leftovers would count as duplicates.
  for (int round = 0; round < 2; ++round) {
    auto fams = reg.Gather();
    ASSERT_TRUE(fams.ok());
    ASSERT_EQ(fams->size(), 1u);
    ASSERT_EQ((*fams)[0].samples.size(), 3u);
    EXPECT_EQ((*fams)[0].LabelValues((*fams)[0].samples[0]), std::vector<std::string>{"0"});
    EXPECT_EQ((*fams)[0].samples[0].value, 2);
  }
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// Register: undescribed collectors are taken as they are; described ones are checked.
TEST(Register, ChecksDescribedCollectors) {
  // A collector that announces its descriptors, which lets Register check them before the first
  // gathering. Collect sends nothing, since only registration is tested.
  class Described : public expo::Collector {
   public:
    explicit Described(std::vector<expo::DescPtr> d) : d_(std::move(d)) {}
    void Describe(std::vector<expo::DescPtr>& out) const override {
      out.insert(out.end(), d_.begin(), d_.end());
    }
    void Collect(expo::SampleSink&) override {}

   private:
    std::vector<expo::DescPtr> d_;
  };
  expo::Registry reg;
  EXPECT_EQ(reg.Register(nullptr).error().message, "cannot register a null collector");
  auto undescribed = std::make_shared<FuncCollector>([](auto&) {});
  // A collector that describes nothing has no descriptors to compare, so two different ones may be
  // registered. Registering the same object again is refused all the same.
  EXPECT_TRUE(reg.Register(undescribed).ok());
  EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([](auto&) {})).ok());
  EXPECT_EQ(reg.Register(undescribed).error().message,
            "duplicate metrics collector registration attempted");

  auto a = NewDesc("pg_a", "help a", {"x"});
  // This descriptor stays registered, and the first three cases below collide with it: an equal
  // one, one with other help and one with other labels.
  EXPECT_TRUE(reg.Register(std::make_shared<Described>(std::vector{a})).ok());
  struct Case {
    expo::DescPtr desc;
    std::string error;
  };
  const Case cases[] = {
      {NewDesc("pg_a", "help a", {"x"}),
       "descriptor Desc{fqName: \"pg_a\", help: \"help a\", variableLabels: [\"x\"]} already "
       "exists with the same fully-qualified name and label names"},
      {NewDesc("pg_a", "other", {"x"}),
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"pg_a\", help: \"other\", variableLabels: [\"x\"]} has different label names or a "
       "different help string"},
      {NewDesc("pg_a", "help a", {"y"}),
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"pg_a\", help: \"help a\", variableLabels: [\"y\"]} has different label names or a "
       "different help string"},
      {NewDesc("pg a", "h", {}), "\"pg a\" is not a valid metric name"},
      {NewDesc("pg_b", "h", {"ok", "n-o"}),
       "\"n-o\" is not a valid label name for metric \"pg_b\""},
      {nullptr, "collector described a null descriptor"},
  };
  // The same registry is used for all cases, so a refused collector must not affect the checks
  // that follow.
  for (const auto& c : cases) {
    auto st = reg.Register(std::make_shared<Described>(std::vector{c.desc}));
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message, c.error);
  }
  // Two descriptors of one collector conflicting with each other.
  auto st = reg.Register(
      std::make_shared<Described>(std::vector{NewDesc("pg_c", "h", {}), NewDesc("pg_c", "h", {})}));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(
      reg.Register(std::make_shared<Described>(std::vector{NewDesc("pg_c", "h", {})})).ok());
}

// Several threads ask one registry at the same time. Each reply must equal the text of a gathering
// made before the threads started, which works because the collector sends the same 500 samples
// each time.
TEST(Gather, ConcurrentGatheringsAreIndependent) {
  auto d = NewDesc("pg_c", "h", {"i"});
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([d](auto& s) {
                   for (int i = 0; i < 500; ++i) s.Send(Gauge(d, {std::to_string(i)}, i));
                 }))
                  .ok());
  auto first = reg.Gather();
  ASSERT_TRUE(first.ok());
  std::string want;
  expo::EncodeText(*first, want);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        auto r = expo::ServeMetrics(reg, "", "");
        // A wrong reply ends the thread and leaves its slot empty, so the comparison after the
        // join fails on the main thread.
        if (r.status != 200 || r.body != want) return;
      }
      // Each thread writes only its own element and the vector is not resized meanwhile, so no
      // lock is needed; join() makes the writes visible.
      got[t] = want;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace

namespace {

// Families as a plain reading of the rules gives them: label values put in the order of the
// sorted label names, samples in byte order of their values, families by name.
struct ModelSample {
  // In the order of the sorted label names, not in that of the descriptor the sample was made
  // with.
  std::vector<std::string> values;
  double value;
};

// Sends random samples and compares the gathered families with a model that does grouping and
// sorting in the simplest way. The two pg_b descriptors list the same labels in different orders
// and must end up in one family.
TEST(Gather, MatchesAPlainModelOverManySharedAndUnusualValues) {
  // Permuted descriptors of one family, a second family, and one without labels; values drawn
  // from a small vocabulary so that texts repeat across positions, samples and families.
  const std::vector<expo::DescPtr> descs = {
      NewDesc("pg_b", "h", {"x", "a", "m"}), NewDesc("pg_b", "h", {"m", "x", "a"}),
      NewDesc("pg_a", "h", {"instance", "uri", "schema", "table"}), NewDesc("pg_c", "h", {})};
  const std::vector<std::string> vocabulary = {"",
                                               "public",
                                               "orders",
                                               "Orders",
                                               "a b",
                                               "é",
                                               std::string(20000, 'L'),
                                               std::string(20000, 'L') + "x",
                                               "host=127.0.0.1 port=5432 user=velmora"};
  // A fixed seed gives the same samples in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<expo::Sample> samples;
  std::map<std::string, std::vector<ModelSample>> model;
  std::set<std::pair<std::string, std::vector<std::string>>> seen;
  for (int i = 0; i < 3000; ++i) {
    const auto& d = descs[rng() % descs.size()];
    std::vector<std::string> values;
    for (size_t k = 0; k < d->label_names.size(); ++k) {
      values.push_back(vocabulary[rng() % vocabulary.size()]);
    }
    // order holds the positions of the label names in sorted order. For the labels {"m", "x", "a"}
    // it becomes {2, 0, 1}, and the values are then picked in that order to give those of a, m and
    // x.
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return d->label_names[a] < d->label_names[b]; });
    std::vector<std::string> sorted;
    for (size_t k : order) sorted.push_back(values[k]);
    // The test is on family name and sorted values, so equal rows sent through the two pg_b
    // descriptors count as one. pg_c has no labels and therefore keeps a single sample.
    if (!seen.insert({d->name, sorted}).second) continue;  // duplicates are a separate matter
    const double v = static_cast<double>(i);
    // The sample gets its values in descriptor order and the model gets them sorted; bringing the
    // two together is the registry's work. The value i is unique and shows which sample ended up
    // where.
    samples.push_back(Gauge(d, values, v));
    model[d->name].push_back({sorted, v});
  }
  for (auto& [name, v] : model) {
    std::stable_sort(v.begin(), v.end(), [](const ModelSample& a, const ModelSample& b) {
      return a.values < b.values;
    });
  }

  auto fams = RegistryOf(samples)->Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  ASSERT_EQ(fams->size(), model.size());
  // The model is a std::map, so walking it beside the families also checks that they come in byte
  // order of their names. The sizes were asserted equal, so the iterator stays in range.
  auto want = model.begin();
  for (const auto& f : *fams) {
    ASSERT_EQ(f.name, want->first);
    ASSERT_EQ(f.samples.size(), want->second.size()) << f.name;
    for (size_t k = 0; k < f.samples.size(); ++k) {
      EXPECT_EQ(f.LabelValues(f.samples[k]), want->second[k].values) << f.name << " #" << k;
      EXPECT_EQ(f.samples[k].value, want->second[k].value) << f.name << " #" << k;
    }
    ++want;
  }
}

TEST(Gather, FamiliesOverTheSameRowsSortEachWithItsOwnValues) {
  // Families over the same rows in the same (unsorted) order share their sort; each must still
  // carry its own values, and a family whose rows differ in one place, or that repeats a row,
  // is judged on its own.
  const int kRows = 500;
  std::vector<std::string> tables;
  // 7919 has no common factor with 500, so each table from t0 to t499 occurs exactly once, but
  // scattered: the first three are t0, t419 and t338.
  for (int i = 0; i < kRows; ++i) tables.push_back("t" + std::to_string((i * 7919) % kRows));
  // Makes one sample per table with the value base + position. Since the bases are far apart, a
  // value taken from another family is easy to recognise.
  auto rows_of = [&](const std::string& name, std::vector<std::string> t, double base) {
    std::vector<expo::Sample> out;
    auto d = NewDesc(name, "h", {"table", "instance"});
    for (size_t i = 0; i < t.size(); ++i) {
      out.push_back(Gauge(d, {t[i], "db"}, base + static_cast<double>(i)));
    }
    return out;
  };
  auto changed = tables;
  // Row 250 was t250, as 250 * 7919 leaves 250 when divided by 500. With "zz" it sorts last, so an
  // order taken over from the other families would be wrong for pg_c.
  changed[kRows / 2] = "zz";
  std::vector<expo::Sample> all;
  for (const auto& [name, t, base] : {std::tuple{"pg_a", tables, 0.0},
                                      {"pg_b", tables, 1e6},
                                      {"pg_c", changed, 2e6},
                                      {"pg_d", tables, 3e6}}) {
    auto more = rows_of(name, t, base);
    all.insert(all.end(), more.begin(), more.end());
  }
  auto fams = RegistryOf(all)->Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  ASSERT_EQ(fams->size(), 4u);
  for (size_t k = 0; k < fams->size(); ++k) {
    const auto& f = (*fams)[k];
    const auto& t = f.name == "pg_c" ? changed : tables;
    std::vector<std::pair<std::string, double>> want;
    // Families come sorted by name, so k is 0 for pg_a up to 3 for pg_d, and 1e6 * k is the base
    // each was built with above.
    for (size_t i = 0; i < t.size(); ++i) want.emplace_back(t[i], 1e6 * k + i);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(f.samples.size(), want.size()) << f.name;
    for (size_t i = 0; i < want.size(); ++i) {
      // Index 1 is the table: sorted by name, instance comes before it.
      EXPECT_EQ(f.Label(f.samples[i], 1), want[i].first) << f.name << " #" << i;
      EXPECT_EQ(f.samples[i].value, want[i].second) << f.name << " #" << i;
    }
  }

  // A repeated row is reported in every family that has it, with that family's own sample.
  auto repeated = tables;
  // Rows 0 and 1 are now both t0, which makes one duplicate in each of the two families.
  repeated[1] = repeated[0];
  std::vector<expo::Sample> dup = rows_of("pg_x", repeated, 0);
  auto more = rows_of("pg_y", repeated, 1e6);
  dup.insert(dup.end(), more.begin(), more.end());
  auto failed = RegistryOf(dup)->Gather();
  ASSERT_FALSE(failed.ok());
  // The search text ends before the number, so the check settles which family and which row are
  // reported but not the value.
  for (const char* name : {"collected metric \"pg_x\"", "collected metric \"pg_y\""}) {
    EXPECT_NE(failed.error().message.find(std::string(name) +
                                          " { label:<name:\"instance\" value:\"db\" > "
                                          "label:<name:\"table\" value:\"" +
                                          tables[0] + "\" > gauge:<value:"),
              std::string::npos)
        << failed.error().message;
  }
}

// Intern gives a text its id, counting up from 0 as new texts arrive, and Get turns the id back
// into the text.
TEST(LabelPool, EachTextGetsOneIdInOrderOfFirstSightAcrossGrowth) {
  // Enough texts to grow the table many times, each seen again later, with the empty text and
  // texts that differ only in length among them.
  expo::LabelPool pool;
  // Far fewer than the 20005 texts that follow, so the reserved room is only a start and the pool
  // has to grow beyond it.
  pool.Reserve(10);
  // The string of three zero bytes must be kept by its length; handled as a C string it would be
  // the same as the empty text.
  std::vector<std::string> texts = {"", "a", "aa", std::string(3, '\0'), "x\"y"};
  for (int i = 0; i < 20000; ++i) texts.push_back("t" + std::to_string(i));
  // The id must equal the position in the list: the empty text gets 0, and "t0", after the five
  // special texts, gets 5.
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(pool.Intern(texts[i]), i) << texts[i];
  // Going back over all texts must find the ids given before the table grew, without adding any.
  // The condition tests i and then lowers it, so the unsigned counter visits index 0 and stops.
  for (size_t i = texts.size(); i-- > 0;) ASSERT_EQ(pool.Intern(texts[i]), i) << texts[i];
  ASSERT_EQ(pool.Size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(pool.Get(static_cast<uint32_t>(i)), texts[i]);
    // In this set only x"y has a quote, so it alone is not plain; the empty text and the zero
    // bytes are.
    EXPECT_EQ(pool.Plain(static_cast<uint32_t>(i)), texts[i].find('"') == std::string::npos);
  }
}

TEST(Gather, DescriptorsMadeAndDroppedPerSample) {
  // A collector may build a descriptor per sample and let it go at once; a new one can then take
  // the old one's address, and must still be judged as itself.
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([](expo::SampleSink& sink) {
                   for (int i = 0; i < 200; ++i) {
                     // Even rounds send pg_even with a label of their own, 100 distinct samples.
                     // Odd rounds send pg_odd without labels 100 times, so all but the first are
                     // duplicates, which makes the 99 errors expected below.
                     if (i % 2 == 0) {
                       const std::string n = std::to_string(i);
                       const std::string_view values[] = {n};
                       // The descriptor is a temporary that the test does not keep. If descriptors
                       // were recognised by address alone, a sample could be counted for the wrong
                       // family.
                       sink.SendValues(NewDesc("pg_even", "e", {"n"}), values, i);
                     } else {
                       sink.SendValues(NewDesc("pg_odd", "o", {}), {}, i);
                     }
                   }
                 }))
                  .ok());
  auto fams = reg.Gather();
  ASSERT_FALSE(fams.ok());  // the odd family repeats its one unlabelled sample
  EXPECT_NE(fams.error().message.find("99 error(s) occurred:"), std::string::npos)
      << fams.error().message;
  // No sample of pg_even may be blamed, as it would be if it were taken for one of pg_odd.
  EXPECT_EQ(fams.error().message.find("pg_even"), std::string::npos) << fams.error().message;
}

TEST(Gather, ValuesSentTogetherGatherAsWhenSentOneByOne) {
  // Rows of label values, each sent to the same families: valid ones, one whose value is not
  // UTF-8, and families that refuse them (wrong label count, other help, other label names, no
  // descriptor, a malformed one). Together or one by one, the outcome is the same.
  const auto ok_a = NewDesc("pg_a", "a", {"x", "y"});
  // The values are given by position, so for this family the first value of a row belongs to y and
  // the second to x.
  const auto ok_b = NewDesc("pg_b", "b", {"y", "x"});  // another label order
  const auto short_c = NewDesc("pg_c", "c", {"x"});
  const auto help_a = NewDesc("pg_a", "other help", {"x", "y"});
  const auto dims_b = NewDesc("pg_b", "b", {"x", "z"});
  const auto bad = NewDesc("pg bad", "d", {"x", "y"});
  // A null pointer, for the case without a descriptor.
  const expo::DescPtr none;
  const std::vector<std::vector<std::string>> rows = {
      {"1", "p"}, {"2", "p"}, {"2", "q"}, {"3", std::string("\xff")}, {"1", "p"}};
  struct Case {
    const char* name;
    // Pointers to the shared pointers, as SharedValue takes them; the descriptors above outlive
    // all gatherings here.
    std::vector<const expo::DescPtr*> descs;
  } cases[] = {
      {"valid", {&ok_a, &ok_b}},  {"count", {&ok_a, &short_c, &ok_b}},
      {"help", {&ok_a, &help_a}}, {"dims", {&ok_b, &dims_b, &ok_a}},
      {"none", {&none, &ok_a}},   {"malformed", {&bad, &ok_b}},
  };
  // Runs a case in a registry of its own and turns the outcome, either families or an error, into
  // one text, so that the two ways of sending can be compared with a single string.
  auto gather = [&](const Case& c, bool together) {
    expo::Registry reg;
    EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                     for (size_t r = 0; r < rows.size(); ++r) {
                       // The first four rows once; the repeat of the first row shows duplicates.
                       if (r == 4 && std::string(c.name) != "valid") break;
                       const std::string_view v[] = {rows[r][0], rows[r][1]};
                       std::vector<expo::SampleSink::SharedValue> values;
                       for (size_t k = 0; k < c.descs.size(); ++k) {
                         // The value tells row and family apart: row 2 sent to the second family
                         // carries 21. A value paired with the wrong descriptor would therefore
                         // show in the result.
                         values.push_back({c.descs[k], static_cast<double>(10 * r + k)});
                       }
                       if (together) {
                         // All families of a row go out in one call; the other branch sends them
                         // one at a time in the same order.
                         sink.SendShared(v, values);
                       } else {
                         for (const auto& x : values) sink.SendValues(*x.desc, v, x.value);
                       }
                     }
                   }))
                    .ok());
    auto fams = reg.Gather();
    std::string out;
    if (fams.ok()) {
      expo::EncodeText(*fams, out);
    } else {
      out = "error: " + fams.error().message;
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string one_by_one = gather(c, false);
    EXPECT_EQ(gather(c, true), one_by_one) << c.name;
    // Every case has to fail, at least because of the row with the byte 0xff. What is compared
    // above is therefore the full list of errors and its order; the successful outcome is tested
    // separately below.
    EXPECT_NE(one_by_one.find("error: "), std::string::npos) << c.name << ": " << one_by_one;
  }
  // Without the row that is not UTF-8 and the repeat, the valid case gathers.
  expo::Registry reg;
  ASSERT_TRUE(
      reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
           for (size_t r = 0; r < 3; ++r) {
             const std::string_view v[] = {rows[r][0], rows[r][1]};
             // Row r carries r for pg_a and 2 * r for pg_b.
             const expo::SampleSink::SharedValue values[] = {{&ok_a, 1.0 * r}, {&ok_b, 2.0 * r}};
             sink.SendShared(v, values);
           }
         }))
          .ok());
  auto fams = reg.Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message;
  std::string out;
  expo::EncodeText(*fams, out);
  // pg_b lists its labels as y, x, so the row {"1", "p"} appears as x="p",y="1" there and as
  // x="1",y="p" in pg_a.
  EXPECT_EQ(out,
            "# HELP pg_a a\n# TYPE pg_a gauge\npg_a{x=\"1\",y=\"p\"} 0\npg_a{x=\"2\",y=\"p\"} 1\n"
            "pg_a{x=\"2\",y=\"q\"} 2\n# HELP pg_b b\n# TYPE pg_b gauge\npg_b{x=\"p\",y=\"1\"} 0\n"
            "pg_b{x=\"p\",y=\"2\"} 2\npg_b{x=\"q\",y=\"2\"} 4\n");
}

TEST(Gather, ManyRowsSentTogetherGatherAsWhenSentOneByOne) {
  // Enough rows, out of order, for families over the same rows to share their ids and their
  // sort: families that list the labels in the same order, one in another order (so that the
  // same values by position are other labels), one sent alone
  // over the same rows; the gathering is asked twice, the second time refilling the storage the
  // first one handed back. A repeated row then fails every family that has it, as sent alone.
  const auto a = NewDesc("pg_a", "a", {"table", "schema"});
  const auto b = NewDesc("pg_b", "b", {"table", "schema"});
  // Gets the same values by position as the others, so its schema label holds the table name and
  // the other way round. It therefore needs a sort order of its own.
  const auto c = NewDesc("pg_c", "c", {"schema", "table"});
  const auto d = NewDesc("pg_d", "d", {"table", "schema"});
  const int kRows = 300;
  auto gather = [&](bool together, bool repeat_a_row) {
    expo::Registry reg;
    EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                     for (int i = 0; i < kRows; ++i) {
                       // 7919 and 300 have no common factor, so each row is sent once, in the
                       // scattered order 0, 119, 238 and so on. With repeat_a_row the last step
                       // sends row 0 again in place of row 181.
                       const int row = repeat_a_row && i == kRows - 1 ? 0 : (i * 7919) % kRows;
                       const std::string table = "t" + std::to_string(row);
                       const std::string schema = row % 3 ? "public" : "s";
                       // Views of the two strings of this iteration, which live until the calls
                       // below have returned.
                       const std::string_view v[] = {table, schema};
                       const expo::SampleSink::SharedValue values[] = {
                           {&a, 1.0 * row}, {&b, 2.0 * row}, {&c, 3.0 * row}};
                       if (together) {
                         sink.SendShared(v, values);
                       } else {
                         sink.SendValues(a, v, 1.0 * row);
                         sink.SendValues(b, v, 2.0 * row);
                         sink.SendValues(c, v, 3.0 * row);
                       }
                       // Always sent alone, so in the run that sends together this family covers
                       // the same rows as pg_a without having come through the shared call.
                       sink.SendValues(d, v, 4.0 * row);
                     }
                   }))
                    .ok());
    std::string out;
    // Only the text of the second round is returned, the one that was gathered into recycled
    // storage when the first succeeded.
    for (int round = 0; round < 2; ++round) {
      auto fams = reg.Gather();
      out = fams.ok() ? "" : "error: " + fams.error().message;
      if (fams.ok()) {
        expo::EncodeText(*fams, out);
        // Comes after the encoding, because the families are moved out and must not be read any
        // more.
        reg.Recycle(std::move(*fams));
      }
    }
    return out;
  };
  const std::string one_by_one = gather(false, false);
  // Shows only that the two ways agree; the comparison with want further down shows that the
  // result they agree on is right.
  EXPECT_EQ(gather(true, false), one_by_one);
  // Each family's lines in label order, with its own values; pg_c has the values swapped.
  std::vector<std::pair<std::string, int>> rows, swapped;
  for (int row = 0; row < kRows; ++row) {
    const std::string schema = row % 3 ? "public" : "s", table = "t" + std::to_string(row);
    // The closing quote of the last label is left off here and added when the line is written.
    // Sorting the joined strings gives the same order as sorting value by value, because the quote
    // that ends a value is less than any digit or letter: t1" comes before t10".
    rows.emplace_back("schema=\"" + schema + "\",table=\"" + table, row);
    swapped.emplace_back("schema=\"" + table + "\",table=\"" + schema, row);
  }
  std::sort(rows.begin(), rows.end());
  std::sort(swapped.begin(), swapped.end());
  std::string want;
  // The scale is the factor each family's values were sent with: row 299 of pg_c must read 897.
  for (const auto& [name, scale] :
       std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) {
    want += "# HELP pg_" + name + " " + name + "\n# TYPE pg_" + name + " gauge\n";
    for (const auto& [labels, row] : name == "c" ? swapped : rows) {
      want += "pg_" + name + "{" + labels + "\"} " + std::to_string(scale * row) + "\n";
    }
  }
  EXPECT_EQ(one_by_one, want);

  const std::string repeated = gather(true, true);
  EXPECT_EQ(repeated, gather(false, true));
  // pg_c is left out because its labels are swapped and its message reads differently. The
  // repeated row is row 0, so its schema is "s", its table is t0 and its value is 0 under each
  // scale.
  for (const char* name : {"pg_a", "pg_b", "pg_d"}) {
    EXPECT_NE(repeated.find("collected metric \"" + std::string(name) +
                            "\" { label:<name:\"schema\" value:\"s\" > "
                            "label:<name:\"table\" value:\"t0\" > gauge:<value:0 > } was "
                            "collected before"),
              std::string::npos)
        << name << ": " << repeated;
  }
}

TEST(Gather, AnOrderFoundBeforeIsCheckedNotTrusted) {
  // A gathering takes the order of each family's samples from the one before when it still
  // holds them strictly ascending. Whatever the rows of the gatherings before, each must come
  // out as a registry seeing its rows for the first time gathers them.
  const auto big = NewDesc("pg_big", "b", {"table", "schema"});
  // Covers the same rows as pg_big in the same order, with the negated values, so a mix-up between
  // the two families would show in the text.
  const auto sibling = NewDesc("pg_sibling", "s", {"table", "schema"});
  const auto small = NewDesc("pg_small", "m", {"name"});
  struct Row {
    std::string schema, table;
  };
  std::vector<Row> base;
  // 37 and 200 have no common factor, so the tables t0 to t199 each occur once and arrive
  // unsorted: t0, t37, t74.
  for (int i = 0; i < 200; ++i) {
    // Texts that are prefixes of others, bytes past 0x7f, and two schemas to order by first.
    base.push_back({i % 3 ? "public" : "app", "t" + std::to_string((i * 37) % 200)});
  }
  // In UTF-8 this text starts with byte 0xC3 and must sort after all ASCII names of its schema;
  // comparing bytes as signed characters would put it first.
  base[5].table = "é";
  base[6].table = "z";
  const std::vector<std::string> names = {"b", "a", "a1", "é", "c"};
  // Alternates pg_big and pg_sibling row by row and sends the few pg_small samples at the end. The
  // value is the position of the row, so it moves with the row order even if the set of rows stays
  // the same.
  auto samples_of = [&](const std::vector<Row>& rows, const std::vector<std::string>& small_names) {
    std::vector<expo::Sample> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      out.push_back(Gauge(big, {rows[i].table, rows[i].schema}, static_cast<double>(i)));
      out.push_back(Gauge(sibling, {rows[i].table, rows[i].schema}, -static_cast<double>(i)));
    }
    for (size_t i = 0; i < small_names.size(); ++i) {
      out.push_back(Gauge(small, {small_names[i]}, static_cast<double>(i)));
    }
    return out;
  };
  auto swapped = base;
  // The same rows as in base, but two of them have changed places, so the order found before would
  // now put them wrongly.
  std::swap(swapped[10], swapped[150]);
  auto renamed = base;
  // The number of rows stays the same and only one text changes, so a comparison of counts would
  // not notice it.
  renamed[20].table = "a_new_table";
  auto fewer = base;
  fewer.pop_back();
  // As many rows as before, one of them twice: in place of its neighbour in sorted order, so
  // that the order before still holds them, only not strictly.
  std::vector<size_t> sorted(base.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    return std::tie(base[a].schema, base[a].table) < std::tie(base[b].schema, base[b].table);
  });
  auto repeated = base;
  repeated[sorted[1]] = repeated[sorted[0]];
  auto small_repeated = names;
  small_repeated[2] = "a";  // "a1" follows "a" in sorted order
  auto small_swapped = names;
  std::swap(small_swapped[0], small_swapped[4]);
  // The steps run in this order on one registry, and each is affected by those before it.
  // Returning to the first rows after a change, and again after a failed gathering, checks that
  // nothing stale is carried over.
  const struct Step {
    const char* what;
    std::vector<expo::Sample> samples;
  } steps[] = {
      {"first", samples_of(base, names)},
      {"the same again", samples_of(base, names)},
      {"two rows swapped", samples_of(swapped, small_swapped)},
      {"back as first", samples_of(base, names)},
      {"a row twice", samples_of(repeated, small_repeated)},
      {"back as first after a failure", samples_of(base, names)},
      {"a row renamed", samples_of(renamed, names)},
      {"a row fewer", samples_of(fewer, names)},
  };
  // The collector reads its samples through this pointer, so one registered collector can send
  // different rows in each step. It is null until the loop sets it, which must happen before
  // Gather() is called.
  const std::vector<expo::Sample>* current = nullptr;
  expo::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FuncCollector>([&](expo::SampleSink& sink) {
                   for (const auto& s : *current) sink.Send(s);
                 }))
                  .ok());
  // Turns a success or a failure into one text, so that a step's whole outcome is compared at
  // once, including the error message.
  auto outcome = [](const base::Result<std::vector<expo::Family>>& r) {
    if (!r.ok()) return "error: " + r.error().message;
    std::string text;
    expo::EncodeText(*r, text);
    return text;
  };
  for (const Step& step : steps) {
    current = &step.samples;
    // The reference comes from a new registry that has seen no earlier gathering and so has no
    // order to take over.
    const std::string want = outcome(RegistryOf(step.samples)->Gather());
    auto got = reg.Gather();
    EXPECT_EQ(outcome(got), want) << step.what;
    // Hands the storage back only after outcome() has read the families. A failed gathering has
    // none to return.
    if (got.ok()) reg.Recycle(std::move(*got));
  }
}

}  // namespace
