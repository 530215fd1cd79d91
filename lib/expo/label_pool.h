// The label pool: the label values of one gathering, each distinct text stored once and known by
// a small id. A scrape repeats the same instance, uri and object names across many families, so
// samples keep ids and the texts live here, in blocks that never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace expo {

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

}  // namespace expo
