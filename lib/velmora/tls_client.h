// TLS on a dialled TCP stream: the TLS request, the client context made from a TlsConfig (roots,
// client certificate and key), the server-name or IP check of full verification, and the
// handshake.
#pragma once

#include <memory>

#include "base/result.h"
#include "velmora/stream.h"
#include "velmora/tls.h"

namespace velmora {

// Sends the TLS request over a freshly dialled TCP stream and, when the server agrees, runs
// the TLS handshake, all by the stream's deadline. A handshake-failure alert from the server
// is a BadConn error.
base::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls);

}  // namespace velmora
