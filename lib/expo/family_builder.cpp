#include "expo/family_builder.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "expo/compress_ahead.h"
#include "expo/desc_check.h"
#include "expo/family_ends.h"
#include "expo/family_sort.h"
#include "expo/names.h"
#include "expo/proto_text.h"
#include "gotext/quote.h"
#include "gotext/utf8.h"

namespace expo {
namespace {

std::vector<std::string_view> Views(const std::vector<std::string>& values) {
  return {values.begin(), values.end()};
}

enum class DescState {
  kOk,
  kInvalid,       // the descriptor itself is malformed
  kHelpMismatch,  // the family was first collected with another help text
  kTypeMismatch,  // ... or as another type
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

class Builder final : public FamilyBuilder {
 public:
  explicit Builder(base::Deadline deadline, std::shared_ptr<const GatherSizes> sizes = {},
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
      if (!gotext::ValidUtf8(label_values[i])) return SampleSink::SendShared(label_values, values);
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
    auto describe = [&] {
      return DescribeSample(d.name, d.type, d.label_names, label_values, value);
    };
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
      if (!gotext::ValidUtf8(label_values[i])) {
        errors_.push_back(describe() + " has a label named " + gotext::Quote(d.label_names[i]) +
                          " whose value is not valid UTF-8: " + gotext::Quote(label_values[i]));
        return;
      }
    }
    if (info.state == DescState::kHelpMismatch) {
      errors_.push_back(describe() + " has help " + gotext::Quote(d.help) + " but should have " +
                        gotext::Quote(families_[info.family].help));
      return;
    }
    if (info.state == DescState::kTypeMismatch) {
      errors_.push_back(describe() + " has type " + std::string(TypeName(d.type)) +
                        " but should have " + std::string(TypeName(families_[info.family].type)));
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

  std::vector<Family> Finish(std::vector<std::string>& errors) override {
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

  FinishedBy& finished_by() override { return finished_by_; }
  SampleOrders& orders() override { return sample_orders_; }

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
      f.type = d.type;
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
      } else if (f.type != d.type) {
        info.state = DescState::kTypeMismatch;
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
      ahead_->Add(Family{f.name, f.help, f.type, f.label_names, {}, {}, {}, {}}, f.samples);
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

std::unique_ptr<FamilyBuilder> FamilyBuilder::Make(base::Deadline deadline,
                                                   std::shared_ptr<const GatherSizes> sizes,
                                                   SpareStorage spare, Ahead ahead) {
  return std::make_unique<Builder>(std::move(deadline), std::move(sizes), std::move(spare), ahead);
}

std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors) {
  Builder b{base::Deadline()};
  for (const auto& s : samples) b.Add(s.desc, Views(s.label_values), s.value);
  return b.Finish(errors);
}

}  // namespace expo
