// Content negotiation of the exposition: format by Accept, compression by Accept-Encoding.
#pragma once

#include <string>
#include <string_view>

namespace expo {

// Declares the choices for a reply, four exposition formats and gzip or no compression, with one
// function for each choice that works from its own header value alone.
enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

struct Negotiated {
  // A default-constructed value pairs kText with an empty content_type, so setting the format
  // alone does not give a usable header.
  Format format = Format::kText;
  std::string content_type;  // including "; escaping=..."
};

// None of these constants carries the escaping parameter, so a complete content_type is not equal
// to any of them.
inline constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
// The three protobuf types differ only in their encoding parameter; the media type alone cannot
// tell them apart.
inline constexpr std::string_view kProtoDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";
inline constexpr std::string_view kProtoTextType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
inline constexpr std::string_view kProtoCompactType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text";

Negotiated NegotiateFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip };

Encoding NegotiateEncoding(std::string_view accept_encoding);

}  // namespace expo
