#include "expo/byte_order.h"

#include <algorithm>
#include <cstring>

namespace expo {

namespace {

struct Key {
  uint64_t chunk;  // bytes [at, at + 8) of the text, big-endian, zero past its end
  uint32_t id;
};

uint64_t ChunkAt(std::string_view s, size_t at) {
  unsigned char b[8] = {};
  if (at < s.size()) std::memcpy(b, s.data() + at, std::min<size_t>(8, s.size() - at));
  uint64_t k = 0;
  for (const unsigned char c : b) k = k << 8 | c;
  return k;
}

}  // namespace

std::vector<uint32_t> ByteOrderRanks(std::span<const std::string_view> texts) {
  std::vector<Key> keys(texts.size());
  for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = Key{ChunkAt(texts[i], 0), i};
  // Ranges of keys still to order, all of whose texts agree on their first `at` bytes; a stack
  // rather than recursion, as texts with long common prefixes would nest deeply.
  struct Range {
    size_t begin, end, at;
  };
  std::vector<Range> todo{{0, keys.size(), 0}};
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    const auto first = keys.begin() + static_cast<ptrdiff_t>(r.begin);
    const auto last = keys.begin() + static_cast<ptrdiff_t>(r.end);
    std::sort(first, last, [](const Key& a, const Key& b) { return a.chunk < b.chunk; });
    for (auto run = first; run != last;) {
      auto run_end = std::find_if(run, last, [&](const Key& k) { return k.chunk != run->chunk; });
      if (run_end - run > 1) {
        // Texts that end within these eight bytes agree with the rest up to their end, zeros
        // standing for the missing bytes: each is a prefix of every longer one and comes first.
        const size_t next = r.at + 8;
        const auto ended =
            std::partition(run, run_end, [&](const Key& k) { return texts[k.id].size() <= next; });
        std::sort(run, ended, [&](const Key& a, const Key& b) {
          return texts[a.id].size() < texts[b.id].size();
        });
        if (run_end - ended > 1) {
          // Words that all the rest share are passed over at once: a long common prefix costs
          // one look at each text instead of a sort per word.
          const std::string_view lead = texts[ended->id];
          size_t common = lead.size();
          for (auto k = ended + 1; k != run_end && common > next; ++k) {
            const std::string_view t = texts[k->id].substr(0, common);
            common =
                static_cast<size_t>(std::mismatch(t.begin() + static_cast<ptrdiff_t>(next), t.end(),
                                                  lead.begin() + static_cast<ptrdiff_t>(next))
                                        .first -
                                    t.begin());
          }
          const size_t at = next + (common - next) / 8 * 8;
          for (auto k = ended; k != run_end; ++k) k->chunk = ChunkAt(texts[k->id], at);
          todo.push_back({static_cast<size_t>(ended - keys.begin()),
                          static_cast<size_t>(run_end - keys.begin()), at});
        }
      }
      run = run_end;
    }
  }
  std::vector<uint32_t> rank(keys.size());
  for (uint32_t k = 0; k < keys.size(); ++k) rank[keys[k].id] = k;
  return rank;
}

}  // namespace expo
