#include "expo/registry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <unordered_map>

#include "base/memory.h"
#include "expo/byte_order.h"
#include "expo/compress_ahead.h"
#include "expo/encode.h"
#include "expo/family_ends.h"
#include "expo/family_sort.h"
#include "expo/names.h"

namespace expo {
namespace {

// A string in protocol-buffer text notation, as the sample renderings in error texts use it.
void AppendProtoString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    bool plain = c >= 0x20 && c != 0x7F;
    if (c >= 0x80) {
      // Keep well-formed UTF-8 readable; escape the stray bytes only.
      size_t len = 1;
      while (i + len < s.size() && len < 4 &&
             (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      if (len > 1 && ValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len - 1;
        continue;
      }
      plain = false;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

size_t TextHash(std::string_view v) {
  return std::hash<std::string_view>()(v);
}

std::vector<std::string_view> Views(const std::vector<std::string>& values) {
  return {values.begin(), values.end()};
}

// `collected metric "name" { label:<name:"a" value:"b" > gauge:<value:1 > }`
std::string DescribeSample(const std::string& name, const std::vector<std::string>& label_names,
                           LabelValues label_values, double value) {
  std::vector<size_t> order(std::min(label_names.size(), label_values.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return label_names[a] < label_names[b]; });
  std::string out = "collected metric " + Quote(name) + " { ";
  for (size_t i : order) {
    out += "label:<name:";
    AppendProtoString(out, label_names[i]);
    out += " value:";
    AppendProtoString(out, label_values[i]);
    out += " > ";
  }
  out += "gauge:<value:";
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    AppendValue(out, value);
  }
  out += " > }";
  return out;
}

std::string DescText(const Desc& d) {
  return "Desc{fqName: " + Quote(d.name) + ", help: " + Quote(d.help) +
         ", variableLabels: " + QuoteList(d.label_names) + "}";
}

// What is wrong with a descriptor on its own, or empty.
std::string CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return Quote(d.name) + " is not a valid metric name";
  for (size_t i = 0; i < d.label_names.size(); ++i) {
    const auto& l = d.label_names[i];
    if (!IsValidLabelName(l)) {
      return Quote(l) + " is not a valid label name for metric " + Quote(d.name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (d.label_names[j] == l) {
        return "duplicate label name " + Quote(l) + " for metric " + Quote(d.name);
      }
    }
  }
  if (!ValidUtf8(d.help)) return "help text of metric " + Quote(d.name) + " is not valid UTF-8";
  return {};
}

std::vector<std::string> SortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

enum class DescState {
  kOk,
  kInvalid,       // the descriptor itself is malformed
  kHelpMismatch,  // the family was first collected with another help text
  kDimsMismatch,  // ... or with other label names
};

struct DescInfo {
  DescState state = DescState::kOk;
  std::string problem;         // for kInvalid
  size_t family = 0;           // for kOk
  std::vector<uint32_t> perm;  // sorted label position -> descriptor position
  uint32_t order = 0;          // the same for all descriptors with the same perm
  bool sealed = false;         // its family is being compressed ahead
  DescPtr desc;
};

// Checks samples as they arrive and files them into families, keeping only value and label ids
// of each: a scrape of many tables sends hundreds of thousands of samples.
class FamilyBuilder : public SampleSink {
 public:
  // `sizes`: how many samples and label ids to expect per family, when known.
  // `spare`: storage to fill before allocating any.
  // `ahead`: families the last gathering had finished when others began are compressed as text
  // on a helper from the point those begin now.
  explicit FamilyBuilder(base::Deadline deadline, std::shared_ptr<const GatherSizes> sizes = {},
                         SpareStorage spare = {}, Ahead ahead = Ahead::kNothing)
      : sizes_(sizes ? std::move(sizes) : std::make_shared<const GatherSizes>()),
        spare_(std::move(spare)) {
    if (ahead == Ahead::kGzipText) {
      ahead_ = std::make_unique<CompressAhead>(
          std::shared_ptr<const SampleOrders>(sizes_, &sizes_->orders));
    }
    set_deadline(std::move(deadline));
    pool_->Reserve(sizes_->texts);
    ids_.swap(spare_.label_ids);
    ids_.reserve(sizes_->label_ids);
  }
  void Send(Sample s) override { Add(s.desc, Views(s.label_values), s.value); }
  void SendValues(const DescPtr& desc, LabelValues label_values, double value) override {
    Add(desc, label_values, value);
  }

  void SendShared(LabelValues label_values, std::span<const SharedValue> values) override {
    // The label values are checked and interned once for all the families; a sample that would
    // be refused goes the way of one sent alone, so that it is refused with the same error.
    shared_ids_.resize(label_values.size());
    for (size_t i = 0; i < label_values.size(); ++i) {
      if (IsRecent(i, label_values[i])) {
        shared_ids_[i] = recent_[i].second;
        continue;
      }
      if (!ValidUtf8(label_values[i])) return SampleSink::SendShared(label_values, values);
      shared_ids_[i] = Intern(i, label_values[i]);
    }
    // The families of a row mostly list the same label names in the same order: their samples
    // share one copy of the ids.
    uint32_t stored_order = UINT32_MAX, stored_at = 0;
    for (const SharedValue& v : values) {
      const DescPtr& desc = *v.desc;
      if (!desc || label_values.size() != desc->label_names.size()) {
        Add(desc, label_values, v.value);
        continue;
      }
      const DescInfo& info = CachedInfo(desc);
      if (info.state != DescState::kOk) {
        Add(desc, label_values, v.value);
        continue;
      }
      if (info.order != stored_order) {
        stored_at = static_cast<uint32_t>(ids_.size());
        for (const uint32_t from : info.perm) ids_.push_back(shared_ids_[from]);
        stored_order = info.order;
      }
      if (info.sealed) [[unlikely]]
        Unseal(info.family);
      Family& f = families_[info.family];
      f.samples.push_back(
          GatheredSample{stored_at, static_cast<uint32_t>(f.samples.size()), v.value});
    }
  }

  void Add(const DescPtr& desc, LabelValues label_values, double value) {
    if (!desc) {
      errors_.push_back("collected a sample without a descriptor");
      return;
    }
    const Desc& d = *desc;
    auto describe = [&] { return DescribeSample(d.name, d.label_names, label_values, value); };
    const DescInfo& info = CachedInfo(desc);

    if (label_values.size() != d.label_names.size()) {
      errors_.push_back(InconsistentCardinality(d, label_values));
      return;
    }
    if (info.state == DescState::kInvalid) {
      errors_.push_back(describe() + " cannot be exposed: " + info.problem);
      return;
    }
    // Positions whose value is the one interned there last: checked then, and its id known.
    uint64_t recent = 0;
    for (size_t i = 0; i < label_values.size(); ++i) {
      if (IsRecent(i, label_values[i])) {
        if (i < 64) recent |= uint64_t{1} << i;
        continue;
      }
      if (!ValidUtf8(label_values[i])) {
        errors_.push_back(describe() + " has a label named " + Quote(d.label_names[i]) +
                          " whose value is not valid UTF-8: " + Quote(label_values[i]));
        return;
      }
    }
    if (info.state == DescState::kHelpMismatch) {
      errors_.push_back(describe() + " has help " + Quote(d.help) + " but should have " +
                        Quote(families_[info.family].help));
      return;
    }
    if (info.state == DescState::kDimsMismatch) {
      errors_.push_back(describe() +
                        " has label dimensions inconsistent with previously collected metrics in "
                        "the same metric family");
      return;
    }
    if (info.sealed) [[unlikely]]
      Unseal(info.family);
    Family& f = families_[info.family];
    f.samples.push_back(GatheredSample{static_cast<uint32_t>(ids_.size()),
                                       static_cast<uint32_t>(f.samples.size()), value});
    for (const uint32_t from : info.perm) {
      ids_.push_back(from < 64 && (recent >> from & 1) ? recent_[from].second
                                                       : Intern(from, label_values[from]));
    }
  }

  // Sorts families and samples and reports duplicates; the problems found go to `errors`.
  std::vector<Family> Finish(std::vector<std::string>& errors) {
    // What is left to compress ahead is done now, on both threads, before samples are sorted.
    std::unordered_map<std::string, std::shared_ptr<const DeflatedRun>> runs;
    if (ahead_) runs = ahead_->Stop();
    finished_by_ = ends_.Learn(families_);
    errors.insert(errors.end(), std::make_move_iterator(errors_.begin()),
                  std::make_move_iterator(errors_.end()));
    // Empty families (all of whose samples were refused) are not exposed.
    std::erase_if(families_, [](const Family& f) { return f.samples.empty(); });
    std::sort(families_.begin(), families_.end(),
              [](const Family& a, const Family& b) { return a.name < b.name; });
    std::shared_ptr<const LabelPool> shared = std::move(pool_);
    // Ranks in byte order of every distinct text, so that ordering samples compares numbers;
    // found only when a family's samples are not in the order of the last gathering.
    std::vector<uint32_t> rank;
    std::vector<GatheredSample> scratch;
    auto sort = [&](Family& f) { return SortFamily(f, sizes_->orders, rank, scratch, errors); };
    // Made writable, so that Registry::Recycle can take it back once no family holds it.
    std::shared_ptr<const std::vector<uint32_t>> ids =
        std::make_shared<std::vector<uint32_t>>(std::move(ids_));
    // An area sends many families over the same rows in the same order (a family per column of
    // a table's statistics): their samples share label ids and sort the same way, so the order
    // is found once.
    std::unordered_multimap<uint64_t, size_t> sorted_like;
    for (size_t k = 0; k < families_.size(); ++k) {
      Family& f = families_[k];
      f.pool = shared;
      f.label_ids = ids;
      if (f.samples.size() < kReuseOrderFrom || f.label_names.empty()) {
        if (sort(f) && f.samples.size() > 1) sample_orders_[f.name] = ArrivalOrder(f);
        continue;
      }
      const uint64_t key = OrderKey(f);
      bool reused = false;
      for (auto [it, end] = sorted_like.equal_range(key); it != end && !reused; ++it) {
        reused = ReorderLike(f, families_[it->second], scratch);
      }
      if (reused) continue;
      if (sort(f)) {
        sorted_like.emplace(key, k);
        sample_orders_[f.name] = ArrivalOrder(f);
      }
    }
    for (Family& f : families_) {
      if (auto it = runs.find(f.name); it != runs.end()) f.gzip_text = std::move(it->second);
    }
    return std::move(families_);
  }

  // For each family, those whose last sample came before its first, learnt from this gathering.
  FinishedBy& finished_by() { return finished_by_; }
  // The orders this gathering found, for the next one.
  SampleOrders& orders() { return sample_orders_; }

 private:
  // Areas send a row's samples family by family, so the descriptor changes with every sample.
  const DescInfo& CachedInfo(const DescPtr& desc) {
    auto& [cached_desc, cached_info] =
        desc_cache_[(reinterpret_cast<uintptr_t>(desc.get()) >> 4) % desc_cache_.size()];
    if (desc.get() != cached_desc) {
      cached_info = &Info(desc);
      cached_desc = desc.get();
    }
    return *cached_info;
  }

  DescInfo& Info(const DescPtr& desc) {
    const Desc& d = *desc;
    auto [it, fresh] = by_desc_.try_emplace(&d);
    DescInfo& info = it->second;
    if (!fresh) return info;
    info.desc = desc;  // its address is the key: it must not be freed and reused meanwhile
    info.problem = CheckDesc(d);
    if (!info.problem.empty()) {
      info.state = DescState::kInvalid;
      return info;
    }
    info.perm.resize(d.label_names.size());
    std::iota(info.perm.begin(), info.perm.end(), 0);
    std::sort(info.perm.begin(), info.perm.end(),
              [&](uint32_t a, uint32_t b) { return d.label_names[a] < d.label_names[b]; });
    const auto known = std::find(orders_.begin(), orders_.end(), info.perm);
    info.order = static_cast<uint32_t>(known - orders_.begin());
    if (known == orders_.end()) orders_.push_back(info.perm);
    auto [fit, new_family] = by_name_.try_emplace(d.name, families_.size());
    if (new_family) {
      Family f;
      f.name = d.name;
      f.help = d.help;
      f.label_names = SortedCopy(d.label_names);
      if (auto it = spare_.samples.find(f.name); it != spare_.samples.end()) {
        f.samples = std::move(it->second);
        f.samples.clear();
      }
      if (auto it = sizes_->families.find(f.name); it != sizes_->families.end()) {
        f.samples.reserve(it->second);
      }
      families_.push_back(std::move(f));
    } else {
      const Family& f = families_[fit->second];
      if (f.help != d.help) {
        info.state = DescState::kHelpMismatch;
      } else if (f.label_names != SortedCopy(d.label_names)) {
        info.state = DescState::kDimsMismatch;
      }
    }
    info.family = fit->second;
    if (new_family) {
      Began(info.family);
    } else {
      info.sealed = info.state == DescState::kOk && seal_[info.family] == Seal::kSealed;
    }
    return info;
  }

  // Consecutive samples mostly repeat the values of the one before at the same position (the
  // families of one table, instance and uri throughout): those skip the pool's hashing.
  bool IsRecent(size_t position, std::string_view v) const {
    return position < recent_.size() && recent_[position].second != UINT32_MAX &&
           recent_[position].first == v;
  }

  uint32_t Intern(size_t position, std::string_view v) {
    if (position >= recent_.size()) recent_.resize(position + 1, {{}, UINT32_MAX});
    auto& [text, id] = recent_[position];
    if (id == UINT32_MAX || text != v) {
      id = pool_->Intern(v);
      text = pool_->Get(id);
    }
    return id;
  }

  static constexpr size_t kReuseOrderFrom = 64;

  // A cheap key for families whose samples, as collected, have the same label values: their
  // count and the label ids of a few spread over them.
  static uint64_t OrderKey(const Family& f) {
    const auto& samples = f.samples;
    const size_t n = f.label_names.size();
    uint64_t h = samples.size() * 0x9E3779B97F4A7C15ULL;
    constexpr size_t kProbes = 32;
    for (size_t i = 0; i < kProbes; ++i) {
      const GatheredSample& s = samples[i * (samples.size() - 1) / (kProbes - 1)];
      for (size_t c = 0; c < n; ++c) h = (h ^ f.LabelId(s, c)) * 0x100000001B3ULL;
    }
    return h;
  }

  // Puts `f`'s samples (as collected) in the order of `like`'s (sorted, without duplicates) when
  // the two, as collected, have the same label values sample by sample; false, with `f`
  // unchanged, when they do not. The sorted samples are written to `scratch`, which then holds
  // `f`'s old storage for the next family.
  static bool ReorderLike(Family& f, const Family& like, std::vector<GatheredSample>& scratch) {
    const size_t n = f.label_names.size();
    if (like.samples.size() != f.samples.size() || like.label_names.size() != n) return false;
    const uint32_t* ids = f.label_ids->data();
    scratch.resize(f.samples.size());
    for (size_t k = 0; k < scratch.size(); ++k) {
      const GatheredSample& mine = f.samples[like.samples[k].arrival];
      const uint32_t at = like.samples[k].labels;
      // Samples sent for one row of both families share their ids.
      if (mine.labels != at && !std::equal(ids + mine.labels, ids + mine.labels + n, ids + at)) {
        return false;
      }
      scratch[k] = mine;
    }
    f.samples.swap(scratch);
    return true;
  }

  std::shared_ptr<const GatherSizes> sizes_;
  SpareStorage spare_;
  std::vector<Family> families_;
  std::vector<std::string> errors_;
  std::shared_ptr<LabelPool> pool_ = std::make_shared<LabelPool>();
  std::vector<uint32_t> ids_;  // of every sample, see Family::label_ids
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_map<const Desc*, DescInfo> by_desc_;
  std::vector<std::vector<uint32_t>> orders_;  // each distinct DescInfo::perm, by its order
  // Recently seen descriptors and their entries in by_desc_, which stay where they are.
  std::array<std::pair<const Desc*, DescInfo*>, 128> desc_cache_{};
  std::vector<std::pair<std::string_view, uint32_t>> recent_;
  std::vector<uint32_t> shared_ids_;  // of the label values SendShared sends, by position
  SampleOrders sample_orders_;

  // Compressing ahead: a family that the last gathering had finished when another began is taken
  // as finished when that one begins now. Should a sample for it come after all, its compression
  // is dropped.
  enum class Seal : uint8_t { kOpen, kSealed, kDropped };

  void Began(size_t family) {
    ends_.Began(std::span(families_).first(family + 1));
    seal_.push_back(Seal::kOpen);
    if (!ahead_) return;
    const auto it = sizes_->finished_by.find(families_[family].name);
    if (it == sizes_->finished_by.end()) return;
    bool copied = false;
    for (const std::string& name : it->second) {
      const auto at = by_name_.find(name);
      if (at == by_name_.end()) continue;
      const size_t k = at->second;
      if (seal_[k] != Seal::kOpen || families_[k].samples.empty()) continue;
      if (!copied) {
        // What the helper reads is copied: the pool's index and the ids grow on meanwhile.
        ahead_->Update(LabelPool::Snapshot(pool_),
                       std::make_shared<const std::vector<uint32_t>>(ids_));
        copied = true;
      }
      const Family& f = families_[k];
      ahead_->Add(Family{f.name, f.help, f.label_names, {}, {}, {}, {}}, f.samples);
      SetSealed(k, true);
      seal_[k] = Seal::kSealed;
    }
  }

  void Unseal(size_t family) {
    SetSealed(family, false);
    seal_[family] = Seal::kDropped;
    ahead_->Drop(families_[family].name);
  }

  void SetSealed(size_t family, bool sealed) {
    for (auto& [desc, info] : by_desc_) {
      if (info.family == family && info.state == DescState::kOk) info.sealed = sealed;
    }
  }

  std::unique_ptr<CompressAhead> ahead_;
  std::vector<Seal> seal_;  // by family, as they began
  FamilyEnds ends_;
  FinishedBy finished_by_;
};

}  // namespace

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
    return 0;
  };
  auto less = [&](const GatheredSample& a, const GatheredSample& b) { return compare(a, b) < 0; };
  // Areas often send their rows in order already.
  if (!std::is_sorted(f.samples.begin(), f.samples.end(), less)) {
    // Stable, so that of two equal samples the one reported is the one collected later.
    std::stable_sort(f.samples.begin(), f.samples.end(), less);
  }
  bool unique = true;
  for (size_t i = 1; i < f.samples.size(); ++i) {
    if (compare(f.samples[i], f.samples[i - 1]) == 0) {
      unique = false;
      errors.push_back(DescribeSample(f.name, f.label_names, Views(f.LabelValues(f.samples[i])),
                                      f.samples[i].value) +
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
  for (size_t k = 0; k < order.size(); ++k) order[k] = f.samples[k].arrival;
  return order;
}

void LabelPool::Reserve(size_t n) {
  views_.reserve(n);
  plain_.reserve(n);
  if (2 * n > slots_.size()) Rehash(std::bit_ceil(2 * n));
}

void LabelPool::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t id = 0; id < views_.size(); ++id) {
    size_t at = TextHash(views_[id]) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = id + 1;
  }
}

uint32_t LabelPool::Intern(std::string_view v) {
  if (2 * (views_.size() + 1) > slots_.size()) Rehash(std::max<size_t>(64, 2 * slots_.size()));
  const size_t mask = slots_.size() - 1;
  size_t at = TextHash(v) & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    if (views_[slots_[at] - 1] == v) return slots_[at] - 1;
  }
  const auto id = static_cast<uint32_t>(views_.size());
  views_.push_back(v.empty() ? std::string_view("") : Store(v));
  plain_.push_back(v.find_first_of("\\\"\n") == std::string_view::npos);
  slots_[at] = id + 1;
  return id;
}

std::shared_ptr<const LabelPool> LabelPool::Snapshot(const std::shared_ptr<const LabelPool>& pool) {
  auto copy = std::make_shared<LabelPool>();
  copy->views_ = pool->views_;
  copy->plain_ = pool->plain_;
  copy->owner_ = pool;
  return copy;
}

std::string_view LabelPool::Store(std::string_view v) {
  // Texts live in blocks that never move, so the views stay valid as the pool grows.
  constexpr size_t kBlock = 64 * 1024;
  char* at;
  if (v.size() > kBlock / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(v.size()));
    at = blocks_.back().get();
  } else {
    if (v.size() > block_left_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      block_at_ = blocks_.back().get();
      block_left_ = kBlock;
    }
    at = block_at_;
    block_at_ += v.size();
    block_left_ -= v.size();
  }
  std::memcpy(at, v.data(), v.size());
  return {at, v.size()};
}

std::vector<std::string> Family::LabelValues(const GatheredSample& s) const {
  std::vector<std::string> out;
  out.reserve(label_names.size());
  for (size_t i = 0; i < label_names.size(); ++i) out.emplace_back(Label(s, i));
  return out;
}

std::string JoinErrors(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string out = std::to_string(errors.size()) + " error(s) occurred:";
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors) {
  FamilyBuilder b{base::Deadline()};
  for (const auto& s : samples) b.Add(s.desc, Views(s.label_values), s.value);
  return b.Finish(errors);
}

base::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return base::Error("cannot register a null collector");
  std::vector<DescPtr> described;
  collector->Describe(described);

  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) {
    if (c == collector) return base::Error("duplicate metrics collector registration attempted");
  }
  std::vector<DescPtr> known = descs_;
  for (const auto& d : described) {
    if (!d) return base::Error("collector described a null descriptor");
    if (auto problem = CheckDesc(*d); !problem.empty()) return base::Error(problem);
    for (const auto& k : known) {
      if (k->name != d->name) continue;
      if (k->help != d->help || SortedCopy(k->label_names) != SortedCopy(d->label_names)) {
        return base::Error(
            "a previously registered descriptor with the same fully-qualified name as " +
            DescText(*d) + " has different label names or a different help string");
      }
      return base::Error("descriptor " + DescText(*d) +
                         " already exists with the same fully-qualified name and label names");
    }
    known.push_back(d);
  }
  descs_ = std::move(known);
  collectors_.push_back(std::move(collector));
  return {};
}

base::Result<std::vector<Family>> Registry::Gather(GatherErrors* errors_out) const {
  return Gather(base::Deadline(), errors_out);
}

base::Result<std::vector<Family>> Registry::Gather(const base::Deadline& deadline,
                                                   GatherErrors* errors_out, Ahead ahead) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  std::shared_ptr<const GatherSizes> sizes;
  SpareStorage spare;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    sizes = last_sizes_;
    std::swap(spare, spare_);
  }
  FamilyBuilder builder(deadline, std::move(sizes), std::move(spare), ahead);
  std::vector<std::string> errors;
  for (const auto& c : collectors) {
    try {
      c->Collect(builder);
    } catch (const std::exception& e) {
      errors.push_back(std::string("collector failed: ") + e.what());
    } catch (...) {
      errors.push_back("collector failed with an unknown exception");
    }
  }
  auto families = builder.Finish(errors);
  if (errors.empty()) {
    auto seen = std::make_shared<GatherSizes>();
    for (const auto& f : families) seen->families[f.name] = f.samples.size();
    seen->finished_by = std::move(builder.finished_by());
    seen->orders = std::move(builder.orders());
    if (!families.empty()) {  // one pool and one store of label ids for all
      seen->label_ids = families.front().label_ids->size();
      seen->texts = families.front().pool->Size();
    }
    std::lock_guard lock(mu_);
    last_sizes_ = std::move(seen);
  }
  if (errors_out) errors_out->errors = errors;
  if (!errors.empty()) return base::Error(JoinErrors(errors));
  return families;
}

void Registry::Recycle(std::vector<Family>&& families) const {
  SpareStorage spare;
  std::shared_ptr<const std::vector<uint32_t>> ids;
  for (auto& f : families) {
    if (!ids) ids = f.label_ids;
    if (!base::WorthKeeping(f.samples.capacity(), f.samples.size())) continue;
    f.samples.clear();
    spare.samples.try_emplace(std::move(f.name), std::move(f.samples));
  }
  families.clear();
  // The store was made writable by the gathering; it can be taken once no family holds it.
  if (ids && ids.use_count() == 1 && base::WorthKeeping(ids->capacity(), ids->size())) {
    auto& store = const_cast<std::vector<uint32_t>&>(*ids);
    store.clear();
    spare.label_ids.swap(store);
  }
  std::lock_guard lock(mu_);
  std::swap(spare_, spare);  // the storage held before is freed outside the lock
}

}  // namespace expo
