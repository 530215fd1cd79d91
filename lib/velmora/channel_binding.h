// Channel binding of SCRAM-SHA-256-PLUS: the `channel_binding` setting and the
// tls-server-end-point data (RFC 5929) taken from the server's certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct x509_st;

namespace velmora {

enum class ChannelBinding {
  kDisable,  // never bind
  kPrefer,   // bind when the server offers it over TLS
  kRequire,  // refuse a log-in that is not bound
};

// "disable", "prefer" or "require"; none for any other text.
std::optional<ChannelBinding> ChannelBindingByName(std::string_view name);

// The hash of the certificate's DER form by the digest of its own signature algorithm, MD5 and
// SHA-1 replaced by SHA-256. None when the algorithm has no single digest (Ed25519, Ed448) or
// it is unknown.
std::optional<std::string> TlsServerEndPoint(x509_st* cert);

}  // namespace velmora
