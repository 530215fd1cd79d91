/*
 * Replays a metrics reply as calls on the response writer, with the status set before the body
 * because Write and Stream default it to 200.
 */
#include "server/metrics_reply.h"

#include <utility>

namespace server {

void WriteReply(ResponseWriter& w, expo::StreamedReply reply) {
  for (const auto& [k, v] : reply.headers) w.SetHeader(k, v);
  w.WriteHeader(reply.status);
  if (reply.stream) {
    w.Stream(std::move(reply.stream), std::move(reply.whole));
  } else {
    w.Write(std::move(reply.body));
  }
}

}  // namespace server
