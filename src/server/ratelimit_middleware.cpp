/*
 * Builds a step that lets a request through when the limiter grants it a token, and otherwise ends
 * the chain with status 429.
 */
#include "logger/logger.h"
#include "server/request.h"
#include "utils/duration.h"

namespace server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  LOG_INFO("ratelimit middleware init");
  LOG_DEBUG("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
            utils::FormatDuration(limiter->Interval()), limiter->Size());
  return [limiter = std::move(limiter)](Request& r) {
    if (limiter->Take()) return;
    // Set before Fail, which writes this error's message as the body.
    r.error = base::Error(ratelimit::kErrRateLimited);
    r.Fail(429);
  };
}

}  // namespace server
