// Records of one statement, at most one per key: a record whose key an earlier one has takes its
// place. The key is the record's own text (`r.AppendKey(out)` writes it); it is never stored, so
// that a record costs no allocation beyond its own, and the storage is kept when cleared, so that
// a collection reused from one scrape to the next touches no fresh memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"

namespace areas {

template <class R>
class KeyedRecords {
 public:
  using const_iterator = typename std::vector<R>::const_iterator;

  // Stores `r`, in place of the record stored under the same key if there is one.
  void Put(R&& r) {
    key_.clear();
    r.AppendKey(key_);
    const uint64_t hash = std::hash<std::string_view>{}(key_);
    if (2 * (records_.size() + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    if (uint32_t& slot = slots_[Probe(key_, hash)]; slot != 0) {
      records_[slot - 1] = std::move(r);
    } else {
      slot = static_cast<uint32_t>(records_.size() + 1);
      records_.push_back(std::move(r));
      hashes_.push_back(hash);
    }
  }

  // How many records `key` has: 0 or 1.
  size_t count(std::string_view key) const { return Find(key) != nullptr ? 1 : 0; }
  // The record stored under `key`; std::out_of_range when there is none.
  const R& at(std::string_view key) const {
    const R* r = Find(key);
    if (r == nullptr) throw std::out_of_range("no record under the key " + std::string(key));
    return *r;
  }

  // Forgets the records; their storage stays for the next ones unless it is far larger than
  // this use needed.
  void Clear() {
    if (!base::WorthKeeping(records_.capacity(), records_.size())) {
      *this = KeyedRecords();
      return;
    }
    records_.clear();
    hashes_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }

 private:
  const R* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const uint32_t slot = slots_[Probe(key, std::hash<std::string_view>{}(key))];
    return slot != 0 ? &records_[slot - 1] : nullptr;
  }

  // The slot holding the record of `key`, else the empty slot where it goes. The table is never
  // more than half full, so the probe ends.
  size_t Probe(std::string_view key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return i;
      if (hashes_[s - 1] != hash) continue;
      other_.clear();
      records_[s - 1].AppendKey(other_);
      if (other_ == key) return i;
    }
  }

  void Rehash(size_t size) {
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t k = 0; k < hashes_.size(); ++k) {
      size_t i = hashes_[k] & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }

  std::vector<R> records_;        // in the order they came, a replacement where its first was
  std::vector<uint64_t> hashes_;  // of the records' keys
  std::vector<uint32_t> slots_;   // 1 + a record's place, 0 for none; a power of two long
  std::string key_;               // scratch for the key of the record put
  mutable std::string other_;     // and for that of a record it is compared with
};

}  // namespace areas
