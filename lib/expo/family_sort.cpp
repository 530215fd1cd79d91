/*
 * Orders one family's samples by label value and reports duplicates. SortFamily first tries the
 * order an earlier gathering found, which takes one pass to check, and falls back to a full sort
 * on text ranks. Samples hold only an offset into the shared id store, so both ways move small
 * records and leave the ids alone. ArrivalOrder is for use after sorting, when it reads the
 * collected places in sorted order.
 */
#include "expo/family_sort.h"

#include <algorithm>
#include <string_view>

#include "expo/byte_order.h"
#include "expo/proto_text.h"

namespace expo {

bool SortSamples(Family& f, const std::vector<uint32_t>& rank, std::vector<std::string>& errors) {
  const size_t n = f.label_names.size();
  const auto& ids = *f.label_ids;
  // Labels with one value throughout the family (instance and uri, typically) cannot order
  // anything: compare only the others.
  std::vector<uint32_t> cols;
  const uint32_t first = f.samples.front().labels;
  for (uint32_t c = 0; c < n; ++c) {
    for (const auto& s : f.samples) {
      if (ids[s.labels + c] != ids[first + c]) {
        cols.push_back(c);
        break;
      }
    }
  }
  auto compare = [&](const GatheredSample& a, const GatheredSample& b) {
    for (const uint32_t c : cols) {
      const uint32_t ra = rank[ids[a.labels + c]], rb = rank[ids[b.labels + c]];
      if (ra != rb) return ra < rb ? -1 : 1;
    }
    // When no label differs, cols is empty and all samples land here as equal, so each one after
    // the first is reported.
    return 0;
  };
  auto less = [&](const GatheredSample& a, const GatheredSample& b) { return compare(a, b) < 0; };
  // Areas often send their rows in order already.
  if (!std::is_sorted(f.samples.begin(), f.samples.end(), less)) {
    // Stable, so that of two equal samples the one reported is the one collected later.
    std::stable_sort(f.samples.begin(), f.samples.end(), less);
  }
  bool unique = true;
  // Sorting made equal samples neighbours, so looking one back finds them all: three alike give
  // two errors. The duplicates stay in the family.
  for (size_t i = 1; i < f.samples.size(); ++i) {
    if (compare(f.samples[i], f.samples[i - 1]) == 0) {
      unique = false;
      const std::vector<std::string> values = f.LabelValues(f.samples[i]);
      const std::vector<std::string_view> views(values.begin(), values.end());
      errors.push_back(DescribeSample(f.name, f.type, f.label_names, views, f.samples[i].value) +
                       " was collected before with the same name and label values");
    }
  }
  return unique;
}

bool SortedAsBefore(Family& f, std::span<const uint32_t> before,
                    std::vector<GatheredSample>& scratch) {
  const size_t count = f.samples.size();
  if (before.size() != count) return false;
  scratch.resize(count);
  for (size_t k = 0; k < count; ++k) {
    // A repeated place passes here but fails the strictly ascending check below, so an order that
    // is accepted uses each sample exactly once.
    if (before[k] >= count) return false;
    scratch[k] = f.samples[before[k]];
  }
  const size_t n = f.label_names.size();
  const uint32_t* ids = f.label_ids->data();
  // Strictly ascending: then there are no duplicates, and it is the order sorting would give.
  auto ascending = [&](const GatheredSample& a, const GatheredSample& b) {
    for (size_t c = 0; c < n; ++c) {
      const uint32_t ia = ids[a.labels + c], ib = ids[b.labels + c];
      if (ia == ib) continue;  // one text, one id
      return f.pool->Get(ia) < f.pool->Get(ib);
    }
    // Equal in every label: refusing the order leaves the duplicate for SortSamples to report.
    return false;
  };
  for (size_t k = 1; k < count; ++k) {
    if (!ascending(scratch[k - 1], scratch[k])) return false;
  }
  f.samples.swap(scratch);
  return true;
}

bool SortFamily(Family& f, const SampleOrders& before, std::vector<uint32_t>& rank,
                std::vector<GatheredSample>& scratch, std::vector<std::string>& errors) {
  // This also keeps an empty family from reaching front() in SortSamples.
  if (f.samples.size() < 2) return true;
  if (const auto it = before.find(f.name);
      it != before.end() && SortedAsBefore(f, it->second, scratch)) {
    return true;
  }
  if (rank.empty()) rank = ByteOrderRanks(f.pool->Texts());
  return SortSamples(f, rank, errors);
}

std::vector<uint32_t> ArrivalOrder(const Family& f) {
  std::vector<uint32_t> order(f.samples.size());
  // Samples collected as b, c, a are now a, b, c and give {2, 0, 1}.
  for (size_t k = 0; k < order.size(); ++k) order[k] = f.samples[k].arrival;
  return order;
}

}  // namespace expo
