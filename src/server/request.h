// The middleware chain run before every metrics request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "ratelimit/ratelimit.h"
#include "server/http.h"

namespace server {

struct Request;
// One middleware step. A step that ends the request sets `error` and writes the reply (Fail).
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const HttpRequest& request;
  ResponseWriter& response_writer;
  std::optional<base::Error> error;  // empty while the request goes on
  const std::vector<HandlerFunc>& handlers;

  // Writes the failure reply: text/html, the status, and the error text as the whole body.
  void Fail(int status);
  // Runs the steps in order; false when one of them ended the request.
  bool Run();
};

// The rate-limit step over `limiter`: one token per request, else 429 "rate limited".
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace server
