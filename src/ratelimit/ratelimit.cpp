#include "ratelimit/ratelimit.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace ratelimit {
namespace {

// Below this the refill task would spin; it then wakes at this pace and credits every tick
// that fell due meanwhile, so the long-run rate stays one token per interval.
constexpr std::chrono::nanoseconds kMinWake = std::chrono::milliseconds(1);

}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size)
    : tokens_(size), size_(size), limit_(interval) {
  // The refill task must never be the thread a process signal lands on: the service waits for
  // SIGINT and SIGTERM on a thread of its own, with the signals blocked everywhere else.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  ticker_ = std::thread([this] { startRefreshTokens(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

RateLimiter::~RateLimiter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

bool RateLimiter::Take() {
  int64_t cur = tokens_.load(std::memory_order_relaxed);
  while (cur > 0) {
    if (tokens_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void RateLimiter::Put() {
  add(1);
}

void RateLimiter::add(int64_t n) {
  int64_t cur = tokens_.load(std::memory_order_relaxed);
  while (cur < size_) {
    const int64_t next = n >= size_ - cur ? size_ : cur + n;
    if (tokens_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
}

void RateLimiter::startRefreshTokens() {
  using clock = std::chrono::steady_clock;
  // Ticks are counted from start-up, not from the last refused request.
  const auto start = clock::now();
  const auto wake = std::max(limit_, kMinWake);
  int64_t credited = 0;
  auto next = start + wake;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
    const auto now = clock::now();
    const int64_t due = (now - start) / limit_;
    // A full bucket drops what does not fit.
    if (due > credited) add(due - credited);
    credited = due;
    // Skip to the first wake-up still ahead, so a stalled process does not spin to catch up.
    next += wake;
    if (next <= now) next = now + wake - (now - start) % wake;
  }
}

base::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                          int64_t size) {
  if (size <= 0) return base::Error(kErrLimitSize);
  if (interval.count() <= 0) return base::Error(kErrLimitInterval);
  return std::make_shared<RateLimiter>(interval, size);
}

}  // namespace ratelimit
