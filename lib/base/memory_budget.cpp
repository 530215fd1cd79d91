/*
 * Counts bytes in flight under one mutex and lets takers wait on a condition variable until their
 * share fits. Reserve takes bytes before the work, Hold swaps them for the finished body's real
 * size, and the body's last owner gives them back through Release. Releases and newly noted sizes
 * wake all waiters, which then check again against the current cap.
 */
#include "base/memory_budget.h"

#include <algorithm>

namespace base {

// The caller holds mu_. With a floor of 10, a factor of 3 and a last size of 4, the cap is 12.
size_t MemoryBudget::capLocked() const {
  if (cap_ != 0) return cap_;
  return std::max(auto_floor_, auto_factor_ * last_size_);
}

bool MemoryBudget::Reserve(size_t bytes, const Deadline& deadline) {
  std::unique_lock lock(mu_);
  if (!deadline.Wait(room_, lock, [&] { return held_ == 0 || held_ + bytes <= capLocked(); })) {
    return false;
  }
  held_ += bytes;
  return true;
}

void MemoryBudget::Add(size_t bytes) {
  std::lock_guard lock(mu_);
  held_ += bytes;
}

// Clamped so that the unsigned count cannot wrap below zero. The callback is copied under the lock
// but called after it, so it may use the budget itself without deadlocking.
void MemoryBudget::Release(size_t bytes) {
  std::function<void()> on_empty;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    if (held_ == 0) on_empty = on_empty_;
  }
  room_.notify_all();
  if (on_empty) on_empty();
}

void MemoryBudget::NoteSize(size_t bytes, size_t kind) {
  {
    std::lock_guard lock(mu_);
    last_size_ = bytes;
    last_by_kind_[kind % kKinds] = bytes;
  }
  room_.notify_all();  // a larger cap may let a waiter in
}

size_t MemoryBudget::LastSize(size_t kind) const {
  std::lock_guard lock(mu_);
  return last_by_kind_[kind % kKinds];
}

void MemoryBudget::OnEmpty(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_empty_ = std::move(fn);
}

size_t MemoryBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t MemoryBudget::Cap() const {
  std::lock_guard lock(mu_);
  return capLocked();
}

namespace {
// Gives the counted bytes back when the last reference goes, and keeps the budget alive until
// then.
struct HeldBody {
  std::string body;
  std::shared_ptr<MemoryBudget> budget;
  size_t counted = 0;
  ~HeldBody() {
    if (budget) budget->Release(counted);
  }
};
}  // namespace

// Needs the budget to be owned by a shared_ptr. The returned pointer shares ownership of the whole
// HeldBody while pointing at its string.
std::shared_ptr<const std::string> MemoryBudget::Hold(std::string body, size_t reserved) {
  auto held = std::make_shared<HeldBody>();
  held->body = std::move(body);
  // Capacity, not size: this is the memory the string really occupies.
  held->counted = held->body.capacity();
  held->budget = shared_from_this();
  // Counted before the reservation goes, so that the budget does not look empty in between.
  Add(held->counted);
  Release(reserved);
  return {held, &held->body};
}

}  // namespace base
