// Ranks of texts in byte order, against std::sort of the same texts.
#include "expo/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace expo {
namespace {

// The reference answer: order[k] is the index of the k-th smallest text, and rank is its inverse.
// For {"b", "", "a"} order is {1, 2, 0} and rank is {2, 0, 1}. The sort is not stable, so the
// texts must be distinct for the ranks to be well defined.
std::vector<uint32_t> BySort(const std::vector<std::string>& texts) {
  std::vector<uint32_t> order(texts.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    // string_view compares bytes as unsigned, so 0xff sorts after ASCII, and a prefix sorts before
    // the longer text.
    return std::string_view(texts[a]) < std::string_view(texts[b]);
  });
  std::vector<uint32_t> rank(texts.size());
  for (uint32_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
  return rank;
}

std::vector<uint32_t> Ranks(const std::vector<std::string>& texts) {
  // The views point into `texts`, which outlives the call.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return ByteOrderRanks(views);
}

// Builds texts with zero bytes, at which a plain literal would be cut short.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(ByteOrderRanks, OrderAsStringCompareDoes) {
  const std::string long_prefix(5000, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> texts;
  };
  // A word here is eight bytes: the lengths sit just below, at and above 8 and 16, where a
  // comparison by words could confuse a text's end with padding.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {"x"}},
      {"the empty text first", {"b", "", "a"}},
      {"prefixes across every length up to two words",
       {"bench_t1", "bench_t", "bench_t10", "bench_t1_pkey", "bench_t100", "bench_t10_pkey",
        "bench_t11", "bench_t1000000", "bench_t10000000", "bench_t100000000", "bench_t2"}},
      {"bytes past 0x7f after ASCII", {"a\xc3\xa9", "az", "a\x7f", "a\xff", "a"}},
      {"zero bytes are not the end of a text",
       {Bytes({'a', 'b'}), Bytes({'a', 'b', 0}), Bytes({'a', 'b', 0, 0, 0, 0, 0, 0, 0}),
        Bytes({'a', 'b', 0, 0, 0, 0, 0, 0, 'x'}), Bytes({'a', 'b', 0, 1}), Bytes({'a', 'b', 1}),
        Bytes({0}), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})}},
      {"a long common prefix",
       {long_prefix + "b", long_prefix, long_prefix + "a", long_prefix + "ab", long_prefix + "\x80",
        "p", long_prefix.substr(1)}},
      {"ends exactly at a word",
       {"12345678", "1234567", "123456789", "1234567812345678", "123456781234567"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ranks(c.texts), BySort(c.texts)) << c.what;
  }
}

TEST(ByteOrderRanks, RandomTextsFromAFewBytesOrderAsStringCompareDoes) {
  // Few distinct bytes make long shared prefixes and every kind of tie.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> texts;
    // The explicit length 3 keeps the zero byte in the alphabet of odd rounds.
    const std::string alphabet = round % 2 ? std::string("a\0\xff", 3) : std::string("ab");
    // Every fifth round allows up to 40 bytes, the others 18, just past two words.
    std::uniform_int_distribution<size_t> len(0, round % 5 == 0 ? 40 : 18);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 400; ++i) {
      std::string t(len(rng), ' ');
      for (auto& ch : t) ch = alphabet[pick(rng)];
      texts.push_back(std::move(t));
    }
    // Short texts are bound to repeat among 400 draws, and unique drops only neighbours, so
    // sorting comes first. The shuffle then undoes that order; otherwise the right ranks would
    // simply be 0, 1, 2 and so on.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::shuffle(texts.begin(), texts.end(), rng);
    ASSERT_EQ(Ranks(texts), BySort(texts)) << "round " << round;
  }
}

}  // namespace
}  // namespace expo
