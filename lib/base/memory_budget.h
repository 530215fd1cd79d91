// Memory held by work in flight (replies made whole, waiting for their clients) under a cap: a
// taker waits, within its deadline, until what is held leaves room for it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/deadline.h"

namespace base {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // `cap` 0: the cap follows the work, `auto_factor` times the last size noted and at least
  // `auto_floor`.
  MemoryBudget(size_t cap, size_t auto_floor, size_t auto_factor)
      : cap_(cap), auto_floor_(auto_floor), auto_factor_(auto_factor) {}

  // Takes `bytes`, waiting until they fit under the cap; false when the deadline passed first.
  // With nothing held, any size fits: a single piece of work beyond the cap is still served.
  bool Reserve(size_t bytes, const Deadline& deadline);
  // Takes `bytes` without waiting, as when work grew past what it reserved.
  void Add(size_t bytes);
  void Release(size_t bytes);
  // The size of the latest piece of work, of one of kKinds kinds, which the cap follows when it
  // is not fixed (whatever its kind).
  static constexpr size_t kKinds = 8;
  void NoteSize(size_t bytes, size_t kind = 0);
  // The latest size noted for `kind`; 0 before any.
  size_t LastSize(size_t kind) const;
  // Called, outside the budget's lock, each time what is held drops to nothing.
  void OnEmpty(std::function<void()> fn);

  size_t Held() const;
  size_t Cap() const;

  // `body` counted against this budget for as long as it lives, as `reserved` bytes were (taken
  // by Reserve); what it really holds is counted instead from now on.
  std::shared_ptr<const std::string> Hold(std::string body, size_t reserved);

 private:
  size_t capLocked() const;

  const size_t cap_;
  const size_t auto_floor_;
  const size_t auto_factor_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t held_ = 0;
  size_t last_size_ = 0;
  std::array<size_t, kKinds> last_by_kind_{};
  std::function<void()> on_empty_;
};

}  // namespace base
