// An HTTPS client for tests, on OpenSSL over a blocking loopback socket with timeouts: the TLS
// versions, the CA to trust and the client certificate are the test's to choose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chunked_body.h"

namespace testing_tls {

// As it stands, a default value checks no server certificate, shows none of its own and offers TLS
// 1.2 to 1.3. Setting both version fields to one constant pins the handshake to that version.
struct ClientOptions {
  std::string ca_file;  // empty: the server's certificate is not checked
  // A pair: key_file is read only when cert_file is set, and must then hold the matching PEM key.
  std::string cert_file, key_file;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // Bounds a single blocking socket call, not the exchange, so a reply that arrives in several
  // reads may take longer in total.
  int timeout_ms = 5000;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Owns the context, the session and the socket. Bytes read past the end of one reply stay in buf_
// for the next Get, so replies must be taken in order on one thread.
class TlsConn {
 public:
  // Connects and shakes hands; null when either fails (`error` then says why).
  static std::unique_ptr<TlsConn> Connect(int port, const ClientOptions& o,
                                          std::string* error = nullptr) {
    auto c = std::unique_ptr<TlsConn>(new TlsConn());
    // Reports the oldest queued OpenSSL error and clears the rest, so that a later connection does
    // not report them as its own. What was built so far is released with `c`.
    auto fail = [&](const std::string& what) -> std::unique_ptr<TlsConn> {
      if (error) {
        char buf[256] = "";
        if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
        *error = what + ": " + buf;
      }
      ERR_clear_error();
      return nullptr;
    };
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c->ctx_, o.min_version);
    SSL_CTX_set_max_proto_version(c->ctx_, o.max_version);
    if (!o.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(c->ctx_, o.ca_file.c_str(), nullptr) != 1) {
        return fail("ca");
      }
      // Makes the handshake fail on a chain that does not lead to the CA; an OpenSSL client does
      // not insist on that by default.
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.cert_file.empty() &&
        (SSL_CTX_use_certificate_chain_file(c->ctx_, o.cert_file.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(c->ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1)) {
      return fail("client certificate");
    }
    c->fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Split into seconds and microseconds: 1500 ms gives 1 and 500000.
    timeval tv{o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000};
    setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    // The chain check alone would take whatever the CA signed. This also ties the certificate to
    // the address, which is why the test certificates carry an IP entry for 127.0.0.1.
    if (!o.ca_file.empty()) SSL_set1_host(c->ssl_, "127.0.0.1");
    if (SSL_connect(c->ssl_) != 1) return fail("handshake");
    return c;
  }

  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    if (fd_ >= 0) close(fd_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The common name of the server's certificate.
  std::string PeerCommonName() const {
    // The call hands over a reference, which must be freed below.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  int Version() const { return SSL_version(ssl_); }

  // One GET on this connection (kept alive); none when the server answered nothing whole.
  std::optional<Reply> Get(const std::string& path,
                           const std::map<std::string, std::string>& headers = {}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return std::nullopt;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter head leaves the
    // status 0.
    if (head.size() >= 12) r.status = std::atoi(head.c_str() + 9);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      // Moves on before the colon check, since the `continue` there would otherwise look at the
      // same line for ever.
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // Chunked framing is tried first, and Content-Length is then not looked at.
    if (auto te = r.headers.find("transfer-encoding");
        te != r.headers.end() && te->second == "chunked") {
      if (!testing_http::ReadChunkedBody(
              buf_, [&] { return fill(); }, r.body))
        return std::nullopt;
      return r;
    }
    // A missing Content-Length counts as 0 and gives an empty body; the lookup also adds the key
    // to the headers.
    const size_t len = std::strtoul(r.headers["content-length"].c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

 private:
  TlsConn() = default;
  // Appends one read's worth of plain bytes to buf_. A close, a timeout and a TLS alert all come
  // back as false.
  bool fill() {
    char tmp[65536];
    const int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; none when the handshake or the request failed.
inline std::optional<Reply> Get(int port, const ClientOptions& o, const std::string& path,
                                const std::map<std::string, std::string>& headers = {}) {
  // The connection closes on return, so nothing is shared between two calls.
  auto c = TlsConn::Connect(port, o);
  if (!c) return std::nullopt;
  return c->Get(path, headers);
}

}  // namespace testing_tls
