// Token bucket for the metrics path: a burst of `size` requests, then one per refill interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace ratelimit {

// The fixed error texts.
inline constexpr const char* kErrRateLimited = "rate limited";
inline constexpr const char* kErrLimitSize = "limit must be greater than zero";
inline constexpr const char* kErrLimitInterval = "invalid limit";

class RateLimiter {
 public:
  // Use NewRateLimiter; the bucket starts full and the refill ticker runs from construction.
  RateLimiter(std::chrono::nanoseconds interval, int64_t size);
  // Stops the refill task; the service keeps its limiter until the process ends.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; false when the bucket is empty.
  bool Take();
  // Puts one token back unless the bucket is full; never waits.
  void Put();

  int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_; }
  std::chrono::nanoseconds Interval() const { return limit_; }

 private:
  void startRefreshTokens();
  void add(int64_t n);

  // The tokens carry nothing, so a counter between 0 and size stands for the queue: a huge size
  // costs neither memory nor start-up time.
  std::atomic<int64_t> tokens_;
  const int64_t size_;
  const std::chrono::nanoseconds limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread ticker_;
};

// Size is checked first: size <= 0 gives kErrLimitSize, then interval <= 0 gives kErrLimitInterval.
base::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                          int64_t size);

}  // namespace ratelimit
