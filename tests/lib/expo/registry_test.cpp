/*
 * Checks what the library accepts when a gauge sample is built and when a collector is registered.
 * Refusals come back as failed results, and their messages are compared word for word, so a change
 * of wording in the library must be made here as well. The registration test runs all its steps on
 * one registry, where later steps rely on what earlier ones left in it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "expo/names.h"
#include "fixtures.h"

namespace {

using expo::NewDesc;
using expo_test::FuncCollector;

TEST(NewConstGauge, RefusesWrongCardinalityAndBadUtf8) {
  auto d = NewDesc("pg_x", "h", {"instance", "uri"});
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: accepted
  };
  // Two names are declared, so one, three and no values are all refused. The bytes e2 82 ac are a
  // valid three-byte character. The byte ff never occurs in UTF-8, and ed a0 80 would encode the
  // surrogate U+D800, which UTF-8 excludes. The bad value stands once in second and once in first
  // place, and the message shows its bytes escaped.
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
      EXPECT_EQ(s->desc, d);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
  // A null descriptor gives a failed result too, even though there are no labels to mismatch.
  EXPECT_FALSE(expo::NewConstGauge(nullptr, 1, {}).ok());
}
// Register: undescribed collectors are taken as they are; described ones are checked.
TEST(Register, ChecksDescribedCollectors) {
  // Reports exactly the descriptors it was given, null ones included. Collect stays empty because
  // nothing is gathered in this test.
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
  EXPECT_TRUE(reg.Register(undescribed).ok());
  EXPECT_TRUE(reg.Register(std::make_shared<FuncCollector>([](auto&) {})).ok());
  // Duplicates are told by the object: a second collector with the same empty function was
  // accepted just above, while this pointer is already registered.
  EXPECT_EQ(reg.Register(undescribed).error().message,
            "duplicate metrics collector registration attempted");

  // This must be registered before the cases below run, since the first three conflict with it:
  // one equal in everything, one with another help, one with another label name.
  auto a = NewDesc("pg_a", "help a", {"x"});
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
  for (const auto& c : cases) {
    auto st = reg.Register(std::make_shared<Described>(std::vector{c.desc}));
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message, c.error);
  }
  // Two descriptors of one collector conflicting with each other.
  auto st = reg.Register(
      std::make_shared<Described>(std::vector{NewDesc("pg_c", "h", {}), NewDesc("pg_c", "h", {})}));
  // Neither descriptor is known to the registry yet, so the conflict can only be found by checking
  // them against each other.
  EXPECT_FALSE(st.ok());
  // The same descriptor now registers alone, which shows that the refused collector left nothing
  // behind.
  EXPECT_TRUE(
      reg.Register(std::make_shared<Described>(std::vector{NewDesc("pg_c", "h", {})})).ok());
}

}  // namespace
