/*
 * Checks that a keyed record store finds records by the text AppendKey builds, keeps the place of
 * a replaced record and starts empty again after Clear.
 */
#include "areas/keyed_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Rec {
  std::string a, b;
  int v = 0;
  void AppendKey(std::string& out) const { out.append(a).append(1, '.').append(b); }
};

std::vector<int> Values(const areas::KeyedRecords<Rec>& r) {
  std::vector<int> out;
  for (const Rec& x : r) out.push_back(x.v);
  return out;
}

TEST(KeyedRecords, ALaterRecordWithTheSameKeyTakesTheEarliersPlace) {
  // Keys are the joined texts: "x.y" + "z" and "x" + "y.z" are one key, as dotted names are.
  areas::KeyedRecords<Rec> r;
  r.Put({"s", "t1", 1});
  r.Put({"x.y", "z", 2});
  r.Put({"s", "t2", 3});
  r.Put({"x", "y.z", 4});
  r.Put({"s", "t1", 5});
  // Place 0 went from 1 to 5 and place 1 from 2 to 4, while 3 stayed at place 2, so five Puts
  // leave three records in order of first insertion.
  EXPECT_EQ(Values(r), (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.at("x.y.z").a, "x");
  EXPECT_EQ(r.count("s.t2"), 1u);
  EXPECT_EQ(r.count("s.t3"), 0u);
  EXPECT_EQ(r.count("s"), 0u);
  EXPECT_THROW((void)r.at("nothing"), std::out_of_range);
}

TEST(KeyedRecords, ManyRecordsAcrossGrowthAndReuseAfterClear) {
  areas::KeyedRecords<Rec> r;
  // The sizes 5000, 50 and 5000 fill the store, leave it far smaller after Clear and then fill it
  // up again.
  for (int round = 0; round < 3; ++round) {
    // Each round stores another set; nothing of the round before may be found.
    const int n = round == 1 ? 50 : 5000;
    for (int i = 0; i < n; ++i) r.Put({"r" + std::to_string(round), std::to_string(i), i});
    // Puts the even keys a second time with the value negated, so the size must stay n: key "r0.4"
    // ends at -4 and "r0.5" keeps 5.
    for (int i = 0; i < n; i += 2) r.Put({"r" + std::to_string(round), std::to_string(i), -i});
    ASSERT_EQ(r.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const std::string key = "r" + std::to_string(round) + "." + std::to_string(i);
      ASSERT_EQ(r.at(key).v, i % 2 == 0 ? -i : i) << key;
    }
    if (round > 0) {
      EXPECT_EQ(r.count("r" + std::to_string(round - 1) + ".1"), 0u);
    }
    r.Clear();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.count("r" + std::to_string(round) + ".1"), 0u);
  }
}

}  // namespace
