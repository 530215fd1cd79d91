// The order of preference of Accept entries, against the rule applied the plain way.
#include "expo/preference_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace expo {
namespace {

bool GoesBefore(const Preference& a, const Preference& b) {
  return a.q > b.q || (!a.wild_type && b.wild_type) || (!a.wild_subtype && b.wild_subtype);
}

// Each entry in turn moves left past every entry it goes before: quadratic, and plainly right.
std::vector<size_t> ByInsertion(const std::vector<Preference>& entries) {
  std::vector<size_t> order;
  for (size_t i = 0; i < entries.size(); ++i) {
    order.push_back(i);
    for (size_t j = i; j > 0 && GoesBefore(entries[order[j]], entries[order[j - 1]]); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

std::string Show(const std::vector<Preference>& entries) {
  std::string s;
  for (const auto& e : entries) {
    s += e.wild_type ? "*" : "t";
    s += e.wild_subtype ? "/*" : "/s";
    s += ";q=" + std::to_string(e.q) + " ";
  }
  return s;
}

// Random entries drawn from few qualities, so that ties, wildcards of every kind and qualities
// that are not numbers or infinite meet often.
std::vector<Preference> Draw(std::mt19937& rng, size_t n) {
  const double inf = std::numeric_limits<double>::infinity();
  const double kQualities[] = {0, -0.0, 0.1, 0.5, 0.5, 0.9, 1, inf, -inf, std::nan("")};
  std::uniform_int_distribution<size_t> pick(0, std::size(kQualities) - 1);
  std::bernoulli_distribution wild(0.3);
  std::vector<Preference> entries(n);
  for (auto& e : entries) e = {kQualities[pick(rng)], wild(rng), wild(rng)};
  return entries;
}

TEST(PreferenceOrder, SameAsPlacingOneByOne) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    const auto entries = Draw(rng, static_cast<size_t>(round % 41));
    ASSERT_EQ(PreferenceOrder(entries), ByInsertion(entries)) << Show(entries);
  }
  // Trees of some depth.
  for (size_t n : {1000, 3000}) {
    const auto entries = Draw(rng, n);
    ASSERT_EQ(PreferenceOrder(entries), ByInsertion(entries));
  }
}

TEST(PreferenceOrder, TheRuleIsNoOrderingButItsResultIsFixed) {
  const Preference any{0.9, true, true}, text_low{0.1, false, false};
  // A concrete entry goes before a wildcard one of higher quality, and that one before it in
  // turn: which goes first depends on the order they were listed in.
  EXPECT_EQ(PreferenceOrder(std::vector{any, text_low}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(PreferenceOrder(std::vector{text_low, any}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(PreferenceOrder(std::vector<Preference>{}), std::vector<size_t>{});
}

// Many concrete entries are simply ranked by quality, the client's order kept among equals.
TEST(PreferenceOrder, ConcreteEntriesInStableQualityOrder) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(0, 999);
  std::vector<Preference> entries(50000);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Rising with noise: the order that costs most to place one by one.
    entries[i].q = static_cast<double>(i / 50 + level(rng) % 3) / 1000;
  }
  std::vector<size_t> want(entries.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(),
                   [&](size_t a, size_t b) { return entries[a].q > entries[b].q; });
  EXPECT_EQ(PreferenceOrder(entries), want);
}

}  // namespace
}  // namespace expo
