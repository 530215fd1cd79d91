/*
 * Upgrades a plain TCP stream to TLS. StartTls asks the server for TLS over the plain stream, and
 * on acceptance moves the socket and its I/O context into a TlsStream built on the context from
 * MakeContext. The name to verify is set on the connection before Handshake runs under the
 * deadline taken over from the plain stream. On failure the caller gets an error and no stream, as
 * the plain one was handed over for good.
 */
#include "velmora/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include "velmora/errors.h"
#include "velmora/host_lookup.h"
#include "velmora/message_types.h"
#include "velmora/socket_stream.h"
#include "velmora/wire.h"

namespace velmora {

namespace asio = boost::asio;
using base::Result;
using base::Status;
using boost::system::error_code;

namespace {

std::unique_ptr<asio::ssl::context> MakeContext(const TlsConfig& tls) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  if (tls.verify == TlsVerify::kNone) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    if (tls.roots.empty()) {
      SSL_CTX_set_default_verify_paths(c);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(c);
      // The store takes its own reference to each root.
      for (const auto& root : tls.roots) X509_STORE_add_cert(store, root.get());
    }
    // Any given root is a trust anchor, also one that is not self-signed.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
    // The server's certificate must also be fit for use by a TLS server.
    SSL_CTX_set_purpose(c, X509_PURPOSE_SSL_SERVER);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  if (tls.client_cert && tls.client_key) {
    // Must come before the chain: SSL_CTX_add1_chain_cert attaches to the certificate set last.
    SSL_CTX_use_certificate(c, tls.client_cert.get());
    for (const auto& extra : tls.client_chain) SSL_CTX_add1_chain_cert(c, extra.get());
    SSL_CTX_use_PrivateKey(c, tls.client_key.get());
  }
  // Leftover entries in the thread's error queue could be mistaken for errors of a later TLS
  // operation.
  ERR_clear_error();
  return ctx;
}

}  // namespace

Status TlsStream::Handshake() {
  SSL* ssl = stream_.native_handle();
  if (deadline_.Expired()) return base::DeadlineExceeded();
  OpResult r = RunBounded(
      *ioc_, deadline_,
      [&](auto h) {
        stream_.async_handshake(asio::ssl::stream_base::client,
                                [h](const error_code& ec) mutable { h(ec, 0); });
      },
      [&] {
        error_code ignored;
        stream_.lowest_layer().cancel(ignored);
      });
  // Tested before `ec`, so that a handshake cancelled at the deadline is reported as the deadline
  // and not as a TLS error.
  if (r.cut) return base::DeadlineExceeded();
  if (r.ec) return TlsError(r.ec, ssl);
  return {};
}

Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<Stream> plain, const TlsConfig& tls) {
  auto* tcp_stream = dynamic_cast<TcpStream*>(plain.get());
  if (tcp_stream == nullptr) return Pq("TLS is only available over TCP");
  wire::Writer request;
  // The TLS request has no type byte in front of its length.
  request.BeginUntyped();
  request.Int32(wire::kTlsRequestCode);
  request.End();
  if (Status st = plain->WriteAll(request.data().data(), request.data().size()); !st) {
    return st.error();
  }
  char answer = 0;
  // Asks for a single byte, since what follows the answer belongs to the TLS handshake.
  auto got = plain->ReadSome(&answer, 1);
  if (!got) return got.error();
  if (answer != wire::backend::kTlsAccepted) {
    plain->Close();
    return Pq("SSL is not enabled on the server");
  }

  auto stream = std::make_unique<TlsStream>(std::move(tcp_stream->ioc_), MakeContext(tls),
                                            std::move(tcp_stream->sock_));
  stream->SetDeadline(plain->deadline());
  // The emptied plain stream must go before the I/O context it referred to can.
  plain.reset();
  SSL* ssl = stream->ssl();
  if (tls.verify == TlsVerify::kFull) {
    if (IsIpLiteral(tls.server_name)) {
      // An address is matched against the certificate's IP entries and not sent as a server name,
      // since that extension carries DNS names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
      // Makes the chain verification check the host name too; the call above only tells the server
      // which name is wanted.
      SSL_set1_host(ssl, tls.server_name.c_str());
    }
  }
  if (Status st = stream->Handshake(); !st) {
    stream->Close();
    return st.error();
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velmora
