// The exposition handler, free of any HTTP server: request headers in, a complete reply out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_budget.h"
#include "expo/registry.h"
#include "expo/stream_encode.h"

namespace expo {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A reply whose body is encoded while it is sent. The status and headers are final before the
// first byte: only the body is left to `stream`. An error reply has its body whole and no
// `stream`.
struct StreamedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::function<bool(const PieceWriter&)> stream;
  // The same body made whole and shared, for a client that cannot take it in pieces; null when
  // the budget of replies in flight left no room in time (`no_room`) or the encoding failed.
  std::function<std::shared_ptr<const std::string>(const std::shared_ptr<base::MemoryBudget>&,
                                                   bool& no_room)>
      whole;
};

// The reply to a failed gathering: HTTP 500 with the error text.
HttpReply ErrorReply(std::string_view error_text);

// Encodes gathered families as the Accept and Accept-Encoding headers ask.
HttpReply Encode(const std::vector<Family>& families, std::string_view accept,
                 std::string_view accept_encoding);

// Encodes a gathering's result, or the error reply when it failed.
HttpReply Serve(const base::Result<std::vector<Family>>& gathered, std::string_view accept,
                std::string_view accept_encoding);

// Gathers `registry` and encodes the result as the Accept and Accept-Encoding headers ask.
HttpReply ServeMetrics(const Registry& registry, std::string_view accept,
                       std::string_view accept_encoding);

}  // namespace expo
