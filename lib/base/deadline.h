// The point in time by which a piece of work must be over, shared by every wait it makes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace base {

// Copies share one deadline: when one holder brings it forward (a scrape joining a running
// collection with an earlier deadline), every wait that reads it afterwards ends earlier.
// Waits read it again at least every kSlice, so a deadline brought forward while a wait is
// under way ends that wait at most kSlice late.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlice{100};

  // Never passes (until brought forward).
  Deadline();
  static Deadline At(Clock::time_point when);
  static Deadline After(Clock::duration d) { return At(Clock::now() + d); }

  bool IsSet() const { return When() != Clock::time_point::max(); }
  Clock::time_point When() const;
  bool Expired() const { return Clock::now() >= When(); }
  // Zero once passed; Clock::duration::max() when unset.
  Clock::duration Remaining() const;
  // The end of the next slice of a wait: the deadline, or kSlice from now when that is sooner.
  Clock::time_point NextWake() const;
  // Brings the deadline forward to `when` if that is earlier; never moves it back.
  void ShortenTo(Clock::time_point when) const;

  // Waits on `cv` until `ready()` holds or the deadline passes; false when it passed first.
  template <class Pred>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred ready) const {
    while (!ready()) {
      if (Expired()) return false;
      cv.wait_until(lock, NextWake());
    }
    return true;
  }

 private:
  explicit Deadline(Clock::time_point when);
  std::shared_ptr<std::atomic<Clock::rep>> at_;
};

// The error of a wait that ended because its deadline passed: "context deadline exceeded".
inline constexpr const char* kDeadlineExceededText = "context deadline exceeded";
inline Error DeadlineExceeded() {
  return Error(kDeadlineExceededText, error::kDeadlineExceeded);
}
// True when `e` or any error it wraps is DeadlineExceeded.
bool IsDeadlineExceeded(const Error& e);

}  // namespace base
