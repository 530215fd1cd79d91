/*
 * Turns a gathering and the client's two negotiation headers into a complete reply held in memory.
 * ServeMetrics gathers and passes the result to Serve, which picks either the error reply or
 * Encode.
 */
#include "expo/handler.h"

#include "expo/encode.h"
#include "expo/negotiate.h"

namespace expo {

HttpReply ErrorReply(std::string_view error_text) {
  HttpReply r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  // The fixed text takes 46 bytes and the closing newline one, so 48 extra hold the body without
  // regrowing.
  r.body.reserve(error_text.size() + 48);
  r.body = "An error has occurred while serving metrics:\n\n";
  r.body += error_text;
  r.body += '\n';
  return r;
}

HttpReply Encode(const std::vector<Family>& families, std::string_view accept,
                 std::string_view accept_encoding) {
  const auto neg = NegotiateFormat(accept);
  HttpReply r;
  EncodeAs(neg.format, families, r.body);
  r.headers.emplace_back("Content-Type", neg.content_type);
  if (NegotiateEncoding(accept_encoding) == Encoding::kGzip) {
    // Should compression ever fail, the plain body is still a correct reply.
    if (auto z = Gzip(r.body); z.ok()) {
      // The header is added only together with the compressed body, so the two agree; after a
      // failure neither is touched.
      r.body = std::move(z).value();
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  return r;
}

HttpReply Serve(const base::Result<std::vector<Family>>& gathered, std::string_view accept,
                std::string_view accept_encoding) {
  if (!gathered.ok()) return ErrorReply(gathered.error().message);
  return Encode(*gathered, accept, accept_encoding);
}

HttpReply ServeMetrics(const Registry& registry, std::string_view accept,
                       std::string_view accept_encoding) {
  return Serve(registry.Gather(), accept, accept_encoding);
}

}  // namespace expo
