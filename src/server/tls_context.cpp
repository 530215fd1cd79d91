/*
 * Turns the TLS settings into an OpenSSL server context and replaces that context when its files
 * change. BuildTlsContext sets protocol versions, ciphers and groups, then loads the certificate,
 * key and client CA through the PEM helpers, and sets client verification last. TlsContextSource
 * keeps the current context with the stamps of the files behind it; Current compares stamps under
 * the mutex and rebuilds on a difference. OpenSSL reports failures through a per-thread error
 * queue, so the helpers clear it around their calls to keep an old error out of a new message.
 */
#include "server/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "exporter/config_file.h"
#include "gotext/quote.h"
#include "logger/logger.h"

namespace server {

namespace ssl = boost::asio::ssl;
using exporter::ClientAuth;
using exporter::TlsServerConfig;
using exporter::TlsVersion;

namespace {

// Mozilla's intermediate list: forward secrecy and AEAD only.
constexpr const char* kDefaultCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
// Frees the names as well as the stack that holds them.
struct NameStackFree {
  void operator()(STACK_OF(X509_NAME) * s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The oldest queued OpenSSL error as text; the queue is emptied.
std::string SslError(const char* fallback) {
  const unsigned long e = ERR_get_error();
  // Errors left in the queue would be blamed on a later, unrelated call.
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Error Refused(const char* key, const std::string& file, const std::string& why) {
  return base::Error(std::string("tls_server_config.") + key + " " + gotext::Quote(file) + ": " +
                     why);
}

// A key file never prompts for a pass phrase: an encrypted key is refused.
int NoPassword(char*, int, int, void*) {
  // The callback returns the length of the pass phrase, and -1 reports failure. With no callback
  // at all, OpenSSL would ask on the terminal.
  return -1;
}

// The file's bytes, bounded in size and time like every file the service reads.
base::Result<Bio> ReadPem(const char* key, const std::string& file) {
  auto text = exporter::ReadWhole(file, exporter::ReadLimits{1 << 20, std::chrono::seconds(10)});
  if (!text.ok()) return Refused(key, file, text.error().message);
  Bio bio(BIO_new(BIO_s_mem()));
  // An empty file passes here, with 0 bytes written for 0 asked; it is refused later, when no
  // certificate or key is found in it.
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) !=
                  static_cast<int>(text->size())) {
    return Refused(key, file, "out of memory");
  }
  return bio;
}

// Returns the certificates in file order, which UseCertAndKey relies on. A file with two good
// certificates and a damaged third is refused as a whole, not cut down to the first two.
base::Result<std::vector<Cert>> ReadCerts(const char* key, const std::string& file) {
  auto bio = ReadPem(key, file);
  if (!bio.ok()) return bio.error();
  std::vector<Cert> out;
  // The check after the loop reads the queue, so it must hold errors of this loop only.
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio->get(), nullptr, NoPassword, nullptr)) {
    out.emplace_back(x);
  }
  // The end of the data shows as a "no start line" error; any other is a broken file.
  const unsigned long e = ERR_peek_last_error();
  if (e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
    return Refused(key, file, "not a PEM certificate: " + SslError(""));
  }
  // The expected end-of-data error goes too, or a later SslError could report it.
  ERR_clear_error();
  if (out.empty()) return Refused(key, file, "no PEM certificate in it");
  return out;
}

// Loads the certificate before the key, because the key is checked against the certificate already
// in the context.
base::Status UseCertAndKey(SSL_CTX* c, const TlsServerConfig& config) {
  auto certs = ReadCerts("cert_file", config.CertFile);
  if (!certs.ok()) return certs.error();
  // The first certificate in the file is the server's own; those after it are sent as its chain.
  // OpenSSL takes its own reference to each, so `certs` may free its references on return.
  if (SSL_CTX_use_certificate(c, (*certs)[0].get()) != 1) {
    return Refused("cert_file", config.CertFile, SslError("certificate not usable"));
  }
  for (size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, (*certs)[i].get()) != 1) {
      return Refused("cert_file", config.CertFile, SslError("chain certificate not usable"));
    }
  }
  auto bio = ReadPem("key_file", config.KeyFile);
  if (!bio.ok()) return bio.error();
  Pkey pkey(PEM_read_bio_PrivateKey(bio->get(), nullptr, NoPassword, nullptr));
  if (!pkey) {
    return Refused("key_file", config.KeyFile,
                   "not an unencrypted PEM private key: " + SslError("no key"));
  }
  // A renewed certificate beside the old key fails here, while the context is being built, and not
  // later in a client's handshake.
  if (SSL_CTX_use_PrivateKey(c, pkey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return Refused("key_file", config.KeyFile,
                   "does not match the certificate of cert_file " + gotext::Quote(config.CertFile) +
                       ": " + SslError("mismatch"));
  }
  return {};
}

// Uses each CA certificate twice: in the store, to verify client chains, and by its subject name
// in the list shown to clients.
base::Status UseClientCa(SSL_CTX* c, const TlsServerConfig& config) {
  auto certs = ReadCerts("client_ca_file", config.ClientCaFile);
  if (!certs.ok()) return certs.error();
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  std::unique_ptr<STACK_OF(X509_NAME), NameStackFree> names(sk_X509_NAME_new_null());
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return Refused("client_ca_file", config.ClientCaFile, SslError("certificate not usable"));
    }
    // X509_get_subject_name returns a pointer that still belongs to the certificate, so the list
    // needs a copy. The stack owns the copy once pushed; after a failed push it must be freed
    // here.
    X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert.get()));
    if (n != nullptr && sk_X509_NAME_push(names.get(), n) == 0) X509_NAME_free(n);
  }
  // Tells clients which issuers are accepted; the list is the context's from here on.
  SSL_CTX_set_client_CA_list(c, names.release());
  return {};
}

// IP addresses compare in their canonical text form.
std::string CanonicalIp(const std::string& s) {
  // Large enough for both families: 4 bytes for IPv4, 16 for IPv6.
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, text, sizeof text)) {
    return text;
  }
  // "0:0:0:0:0:0:0:1" becomes "::1", so different spellings of one address compare equal.
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text)) {
    return text;
  }
  // Text that is no address comes back unchanged, so other names compare byte for byte, case
  // included.
  return s;
}

// The certificate's subject alternative names as texts: DNS names, e-mail addresses, URIs and IP
// addresses.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension gives an empty list, which matches no allowed name.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    const ASN1_STRING* s = nullptr;
    if (n->type == GEN_DNS || n->type == GEN_EMAIL || n->type == GEN_URI) s = n->d.ia5;
    if (s != nullptr) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.ip);
      // The certificate holds the address as raw bytes, and only the length tells the family: 4 is
      // IPv4, 16 is IPv6. An entry of another length is left out.
      const int af = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      char text[INET6_ADDRSTRLEN];
      if (af != 0 && inet_ntop(af, ASN1_STRING_get0_data(n->d.ip), text, sizeof text)) {
        out.emplace_back(text);
      }
    }
  }
  return out;
}

// Maps the client-auth type to two separate choices: whether a certificate is asked for or
// demanded (the mode), and whether it is checked (the callback).
void SetVerification(ssl::context& ctx, const TlsServerConfig& config) {
  int mode = ssl::verify_none;
  switch (config.ClientAuthType) {
    case ClientAuth::kNone:
      break;
    case ClientAuth::kRequest:
    case ClientAuth::kVerifyIfGiven:
      // On a server verify_peer asks the client for a certificate, but a client that sends none
      // may still connect.
      mode = ssl::verify_peer;
      break;
    case ClientAuth::kRequireAny:
    case ClientAuth::kRequireAndVerify:
      // The second flag ends the handshake when the client sends no certificate.
      mode = ssl::verify_peer | ssl::verify_fail_if_no_peer_cert;
      break;
  }
  ctx.set_verify_mode(mode);
  const bool verify = config.ClientAuthType == ClientAuth::kVerifyIfGiven ||
                      config.ClientAuthType == ClientAuth::kRequireAndVerify;
  // For kRequest and kRequireAny, the callback returning true overrides OpenSSL's verdict, which
  // would otherwise refuse a certificate from an unknown issuer.
  if (!verify) {
    // Asked for (or required) but not checked.
    if (mode != ssl::verify_none)
      ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    return;
  }
  // With no names configured, OpenSSL's own check of the chain decides alone.
  if (config.ClientAllowedSans.empty()) return;
  std::vector<std::string> allowed;
  for (const auto& s : config.ClientAllowedSans) allowed.push_back(CanonicalIp(s));
  // The callback outlives this function, so it holds its own copy of `allowed`. It runs when a
  // certificate was sent; a kVerifyIfGiven client without one does not reach it.
  ctx.set_verify_callback([allowed](bool preverified, ssl::verify_context& vc) {
    X509_STORE_CTX* sc = vc.native_handle();
    // OpenSSL calls back along the chain, ending with the client's certificate at depth 0. In a
    // chain of three, depths 2 and 1 keep the verdict they came with, and only depth 0 has its
    // names compared.
    if (!preverified || X509_STORE_CTX_get_error_depth(sc) != 0) return preverified;
    for (const auto& name : SubjectAltNames(X509_STORE_CTX_get_current_cert(sc))) {
      for (const auto& a : allowed) {
        if (CanonicalIp(name) == a) return true;
      }
    }
    // Gives the refusal a reason; the chain itself verified, so no error would be set otherwise.
    X509_STORE_CTX_set_error(sc, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
    return false;
  });
}

int ProtocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      break;
  }
  return TLS1_3_VERSION;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  // The separator goes before every item once `out` has text: "A" and "B" give "A:B".
  for (const auto& s : v) out += (out.empty() ? "" : ":") + s;
  return out;
}

TlsContextSource::Stamp StampOf(const std::string& file) {
  TlsContextSource::Stamp s;
  struct stat st {};
  // A file that cannot be examined keeps the default stamp with size -1, which no real file has,
  // so both its disappearance and its return count as changes.
  if (::stat(file.c_str(), &st) != 0) return s;
  s.dev = st.st_dev;
  // Device and inode reveal a file replaced by rename. stat follows symbolic links, so a link
  // pointed at another file shows here too.
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  // ctime also moves when a file is rewritten and its mtime set back.
  s.ctime = st.st_ctim;
  return s;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> BuildTlsContext(const TlsServerConfig& config) {
  ERR_clear_error();
  std::shared_ptr<ssl::context> ctx;
  try {
    // The constructor throws on failure; callers expect a Result, so the exception is turned into
    // one.
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Error(std::string("tls_server_config: no TLS context: ") + e.what());
  }
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, ProtocolVersion(config.MinVersion));
  SSL_CTX_set_max_proto_version(c, ProtocolVersion(config.MaxVersion));
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (config.PreferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(c, options);
  // Idle connections give their read and write buffers back, which saves memory while kept-alive
  // clients wait between requests.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  const std::string list12 = config.Ciphers12.empty() ? kDefaultCiphers12 : Join(config.Ciphers12);
  // This list governs TLS 1.2 and older. OpenSSL skips names it does not know and fails only when
  // no cipher is left.
  if (SSL_CTX_set_cipher_list(c, list12.c_str()) != 1) {
    return base::Error("tls_server_config.cipher_suites: none of them is offered by OpenSSL: " +
                       SslError(""));
  }
  // TLS 1.3 suites have a setter of their own; an empty list leaves OpenSSL's defaults in place.
  if (!config.Ciphers13.empty() &&
      SSL_CTX_set_ciphersuites(c, Join(config.Ciphers13).c_str()) != 1) {
    return base::Error("tls_server_config.cipher_suites: " + SslError("not offered by OpenSSL"));
  }
  if (!config.Groups.empty() && SSL_CTX_set1_groups_list(c, Join(config.Groups).c_str()) != 1) {
    return base::Error("tls_server_config.curve_preferences: " +
                       SslError("not offered by OpenSSL"));
  }
  if (auto st = UseCertAndKey(c, config); !st.ok()) return st.error();
  if (!config.ClientCaFile.empty()) {
    if (auto st = UseClientCa(c, config); !st.ok()) return st.error();
  }
  SetVerification(*ctx, config);
  // Sessions are not resumed across contexts; each kept-alive connection carries many scrapes.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  static const unsigned char kSessionContext[] = "velmora_exporter";
  // OpenSSL needs a session id context to resume sessions when client certificates are requested.
  // The -1 drops the terminating zero, leaving 16 bytes, within the limit of 32.
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

// timespec has no operator== of its own. The nanoseconds tell apart two writes within the same
// second.
bool TlsContextSource::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

TlsContextSource::TlsContextSource(TlsServerConfig config) : config_(std::move(config)) {}

// The order is fixed and config_ is const, so two results have equal length, 2 or 3, and compare
// file by file.
std::vector<TlsContextSource::Stamp> TlsContextSource::stamps() const {
  std::vector<Stamp> out{StampOf(config_.CertFile), StampOf(config_.KeyFile)};
  if (!config_.ClientCaFile.empty()) out.push_back(StampOf(config_.ClientCaFile));
  return out;
}

base::Result<std::shared_ptr<TlsContextSource>> TlsContextSource::Create(TlsServerConfig config) {
  auto source = std::make_shared<TlsContextSource>(std::move(config));
  // Stamps are taken before the files are read. If a file changes in between, the stored stamp is
  // the older one and a later check rebuilds; taken afterwards, it would hide the change.
  source->loaded_ = source->stamps();
  auto ctx = BuildTlsContext(source->config_);
  if (!ctx.ok()) return ctx.error();
  source->current_ = std::move(*ctx);
  source->checked_ = std::chrono::steady_clock::now();
  return source;
}

// The lock is held through a rebuild, so other callers wait for it and the files are not loaded
// twice at once.
std::shared_ptr<ssl::context> TlsContextSource::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < recheck) return current_;
  // Set before the outcome is known, so a failed load also waits a full `recheck` before the next
  // look.
  checked_ = now;
  auto seen = stamps();
  // refused_ starts empty and so never equals `seen`, which has at least two stamps.
  if (seen == loaded_ || seen == refused_) return current_;
  auto ctx = BuildTlsContext(config_);
  if (!ctx.ok()) {
    // A certificate and key replaced one after the other mismatch for a moment; the key's arrival
    // changes the files again and brings another try. Each state of the files is logged once.
    refused_ = std::move(seen);
    LOG_ERROR("Keeping the TLS certificate in use: the changed files do not load: {}",
              ctx.error().message);
    return current_;
  }
  // Only the shared pointer is replaced; the old context lives on until its last holder lets go.
  current_ = std::move(*ctx);
  loaded_ = std::move(seen);
  // Forgotten after a success, so that the same bad state is tried and logged again if it comes
  // back.
  refused_.clear();
  LOG_INFO("Loaded the changed TLS certificate from {}", gotext::Quote(config_.CertFile));
  return current_;
}

}  // namespace server
