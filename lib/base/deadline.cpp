/*
 * Keeps the deadline as a clock count in one atomic that all copies point to, so bringing it
 * forward through one copy is seen by the others without a lock. The largest time point stands for
 * "unset".
 */
#include "base/deadline.h"

#include <algorithm>

namespace base {

Deadline::Deadline() : Deadline(Clock::time_point::max()) {}

Deadline::Deadline(Clock::time_point when)
    : at_(std::make_shared<std::atomic<Clock::rep>>(when.time_since_epoch().count())) {}

Deadline Deadline::At(Clock::time_point when) {
  return Deadline(when);
}

Deadline::Clock::time_point Deadline::When() const {
  return Clock::time_point(Clock::duration(at_->load(std::memory_order_acquire)));
}

Deadline::Clock::duration Deadline::Remaining() const {
  const auto when = When();
  if (when == Clock::time_point::max()) return Clock::duration::max();
  const auto now = Clock::now();
  return when > now ? when - now : Clock::duration::zero();
}

// With 250 ms left this gives now + 100 ms; with 40 ms left, the deadline itself.
Deadline::Clock::time_point Deadline::NextWake() const {
  const auto when = When();
  const auto now = Clock::now();
  if (when <= now) return now;
  return when - now < kSlice ? when : now + kSlice;
}

// A failed exchange reloads `cur`, so the loop ends as soon as another thread has set an earlier
// time: going from 500 to 300 stops if 200 is found. Const, as only the shared value changes.
void Deadline::ShortenTo(Clock::time_point when) const {
  const Clock::rep target = when.time_since_epoch().count();
  Clock::rep cur = at_->load(std::memory_order_relaxed);
  while (target < cur && !at_->compare_exchange_weak(cur, target, std::memory_order_acq_rel)) {
  }
}

bool IsDeadlineExceeded(const Error& e) {
  return e.Wraps(error::kDeadlineExceeded);
}

}  // namespace base
