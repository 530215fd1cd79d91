/*
 * Gives each distinct text a small id by probing an open-addressed table of ids and comparing the
 * texts they stand for. Intern looks a text up and, when it is new, copies it through Store and
 * enters its id; Rehash rebuilds the table from the views alone. Ids run from 0 in order of first
 * arrival.
 */
#include "expo/label_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace expo {
namespace {

size_t TextHash(std::string_view v) {
  return std::hash<std::string_view>()(v);
}

}  // namespace

void LabelPool::Reserve(size_t n) {
  views_.reserve(n);
  plain_.reserve(n);
  // The mask needs a power of two: 100 texts ask for 200 slots and get 256.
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
  // Growing must precede the probe, as a rehash would make the slot found stale. At most half the
  // slots fill, so every probe meets a free one.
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
  // The copy has no blocks of its own; holding the pool keeps the viewed texts alive.
  copy->owner_ = pool;
  return copy;
}

std::string_view LabelPool::Store(std::string_view v) {
  // Texts live in blocks that never move, so the views stay valid as the pool grows.
  constexpr size_t kBlock = 64 * 1024;
  char* at;
  // A text over 16 KiB gets its own block, and the current block keeps its room for later short
  // texts.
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

}  // namespace expo
