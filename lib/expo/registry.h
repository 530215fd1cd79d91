// The metrics registry: collectors registered once, gathered per scrape into checked, sorted
// families.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "expo/deflate_run.h"
#include "expo/metric.h"

namespace expo {

// The label values of one gathering, each distinct text stored once: a scrape repeats the same
// instance, uri and object names across many families.
class LabelPool {
 public:
  LabelPool() = default;
  LabelPool(const LabelPool&) = delete;
  LabelPool& operator=(const LabelPool&) = delete;

  // Room for `n` texts without rehashing as they come.
  void Reserve(size_t n);
  uint32_t Intern(std::string_view v);
  std::string_view Get(uint32_t id) const { return views_[id]; }
  // Whether the text holds none of the bytes the text exposition escapes in label values, so
  // that it is written as it is: found once per text, not per sample that repeats it.
  bool Plain(uint32_t id) const { return plain_[id]; }
  size_t Size() const { return views_.size(); }
  std::span<const std::string_view> Texts() const { return views_; }
  // The texts of `pool` so far, for another thread to read while `pool` grows on: stored texts
  // never move, and the copy keeps them alive.
  static std::shared_ptr<const LabelPool> Snapshot(const std::shared_ptr<const LabelPool>& pool);

 private:
  std::string_view Store(std::string_view v);  // a lasting copy of a non-empty text
  void Rehash(size_t slots);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::vector<std::string_view> views_;
  std::vector<bool> plain_;
  // Open addressing over the texts: id + 1 per slot, 0 when free; a power of two in size, kept
  // at most half full. A few bytes per text, where a node-based map takes some fifty.
  std::vector<uint32_t> slots_;
  std::shared_ptr<const LabelPool> owner_;  // of the texts of a snapshot
};

struct GatheredSample {
  uint32_t labels = 0;   // where its label value ids start in Family::label_ids
  uint32_t arrival = 0;  // its place among its family's samples as they were collected
  double value = 0;
};

// One metric family, always of type gauge.
struct Family {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;  // sorted by name
  std::vector<GatheredSample> samples;   // sorted by label values
  // The label value ids of a sample, one per label name in that order, start at its `labels`.
  // Shared by all the families of a gathering: the samples of a row's families share theirs.
  std::shared_ptr<const std::vector<uint32_t>> label_ids;
  std::shared_ptr<const LabelPool> pool;
  // The family's text exposition compressed while the gathering went on, when asked for.
  std::shared_ptr<const DeflatedRun> gzip_text;

  std::string_view Label(const GatheredSample& s, size_t i) const {
    return pool->Get(LabelId(s, i));
  }
  uint32_t LabelId(const GatheredSample& s, size_t i) const { return (*label_ids)[s.labels + i]; }
  std::vector<std::string> LabelValues(const GatheredSample& s) const;
};

// Every problem found while gathering: first those met while collecting, in arrival order, then
// duplicates, in output order.
struct GatherErrors {
  std::vector<std::string> errors;
};

// The text of a gathering failure: the one error as it is, or "N error(s) occurred:" and a
// "\n* " line per error.
std::string JoinErrors(const std::vector<std::string>& errors);

// What a gathering prepares beyond the families: their text compressed, each family as soon as
// it is taken to be finished (Family::gzip_text), so that a gzip text reply has less left to do.
enum class Ahead { kNothing, kGzipText };

// For each family, the families whose last sample came before its first.
using FinishedBy = std::unordered_map<std::string, std::vector<std::string>>;

// The order of each family's samples as a gathering sorted them, by their places as collected
// (for the families that found an order of their own, not those that took another's).
using SampleOrders = std::unordered_map<std::string, std::vector<uint32_t>>;

// How large a gathering was: samples per family name, label ids and distinct label texts.
struct GatherSizes {
  std::unordered_map<std::string, size_t> families;
  size_t label_ids = 0;
  size_t texts = 0;
  FinishedBy finished_by;
  SampleOrders orders;
};

// The storage of a finished gathering, empty but with its capacity: sample vectors by family
// name, and the label ids.
struct SpareStorage {
  std::unordered_map<std::string, std::vector<GatheredSample>> samples;
  std::vector<uint32_t> label_ids;
};

class Registry {
 public:
  // Collectors that describe nothing are accepted without any descriptor check; those that
  // describe must do so consistently with the descriptors registered before.
  base::Status Register(std::shared_ptr<Collector> collector);
  // Collects every registered collector and checks the samples among themselves; on any error the
  // result is the joined error text and no families.
  base::Result<std::vector<Family>> Gather(GatherErrors* errors_out = nullptr) const;
  // The same, with the collectors' waits ending by `deadline` (SampleSink::deadline).
  // `ahead`: what to prepare while the collectors still run.
  base::Result<std::vector<Family>> Gather(const base::Deadline& deadline,
                                           GatherErrors* errors_out = nullptr,
                                           Ahead ahead = Ahead::kNothing) const;
  // Takes back the storage of a gathering's families once nothing reads them: the next gathering
  // fills it again instead of touching fresh memory (whose page faults would cost more than the
  // filling). Only the last gathering's storage is kept, and only where it is not far larger than
  // that gathering used.
  void Recycle(std::vector<Family>&& families) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<DescPtr> descs_;  // of the collectors that describe themselves
  // Each family's samples and label ids at the last gathering: the next one reserves as much
  // at once instead of growing step by step, copying and touching twice the memory.
  mutable std::shared_ptr<const GatherSizes> last_sizes_;
  mutable SpareStorage spare_;
};

// Checks and orders collected samples into families, appending problems to `errors`.
std::vector<Family> BuildFamilies(std::vector<Sample> samples, std::vector<std::string>& errors);

}  // namespace expo
