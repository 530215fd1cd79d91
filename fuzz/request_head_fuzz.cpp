// Fuzzes the HTTP request head as the server reads it, and the negotiation of the reply's format
// and compression from its Accept and Accept-Encoding fields, read as the metrics route reads
// them. The input is what a client sends.
//
// Properties:
// - no crash and no sanitizer report;
// - a refused head carries one of the codes "header_limit", "bad_request" or "partial";
// - a head that reads, written out again (request line and fields), reads back to the same
//   request, and every shorter piece of it is "partial";
// - the negotiated content type is one of the exposition's types with one of the escaping
//   schemes; a protobuf format only when Accept names it, gzip only when Accept-Encoding names
//   gzip or "*".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expo/negotiate.h"
#include "server/http.h"
#include "server/request_head.h"
#include "support/marker.h"

namespace {

std::string WriteHead(const server::HttpRequest& r) {
  std::string out = r.method + " " + r.target + (r.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  out += "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

bool SameRequest(const server::HttpRequest& a, const server::HttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path &&
         a.raw_query == b.raw_query && a.version == b.version && a.headers == b.headers;
}

void CheckReadsBack(const server::HttpRequest& r) {
  const std::string head = WriteHead(r);
  auto again = server::ParseRequestHead(head);
  if (!again.ok()) fuzz::Fail("the head written out again does not read", {head});
  if (!SameRequest(r, *again)) fuzz::Fail("the head written out again reads differently", {head});
  for (size_t cut : {head.size() - 1, head.size() / 2, size_t{1}}) {
    auto piece = server::ParseRequestHead(std::string_view(head).substr(0, cut));
    if (piece.ok() || !piece.error().Is(server::error::kIncomplete)) {
      fuzz::Fail("a piece of a head is not partial", {head.substr(0, cut)});
    }
  }
}

bool ContainsFolded(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

void CheckNegotiation(const server::HttpRequest& r) {
  const std::string_view accept = r.Header("Accept");
  const expo::Negotiated n = expo::NegotiateFormat(accept);
  std::string_view type;
  switch (n.format) {
    case expo::Format::kText:
      type = expo::kTextType;
      break;
    case expo::Format::kProtoDelimited:
      type = expo::kProtoDelimitedType;
      break;
    case expo::Format::kProtoText:
      type = expo::kProtoTextType;
      break;
    case expo::Format::kProtoCompact:
      type = expo::kProtoCompactType;
      break;
  }
  const std::string_view content_type = n.content_type;
  bool known_escaping = false;
  for (std::string_view scheme : {"allow-utf-8", "underscores", "dots", "values"}) {
    known_escaping |= content_type == std::string(type) + "; escaping=" + std::string(scheme);
  }
  if (!known_escaping) fuzz::Fail("an unknown content type", {accept, content_type});
  if (n.format != expo::Format::kText &&
      (accept.find("vnd.google.protobuf") == std::string_view::npos ||
       accept.find("io.prometheus.client.MetricFamily") == std::string_view::npos)) {
    fuzz::Fail("protobuf for a client that did not ask for it", {accept, content_type});
  }

  const std::string accept_encoding = r.HeaderValues("Accept-Encoding");
  if (expo::NegotiateEncoding(accept_encoding) == expo::Encoding::kGzip &&
      !ContainsFolded(accept_encoding, "gzip") && accept_encoding.find('*') == std::string::npos) {
    fuzz::Fail("gzip for a client that did not ask for it", {accept_encoding});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto request = server::ParseRequestHead(input);
  if (!request.ok()) {
    namespace error = server::error;
    const base::ErrorKind kind = request.error().kind;
    if (kind != error::kTooLarge && kind != error::kMalformed && kind != error::kIncomplete) {
      fuzz::Fail("a refusal without its kind", {request.error().message});
    }
    return 0;
  }
  CheckReadsBack(*request);
  CheckNegotiation(*request);
  return 0;
}
