/*
 * Maps the channel_binding text to its enum value and hashes a server certificate into the data
 * that ties a SCRAM log-in to its TLS connection; both report "no answer" as an empty optional,
 * not an error.
 */
#include "velmora/channel_binding.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace velmora {

std::optional<ChannelBinding> ChannelBindingByName(std::string_view name) {
  if (name == "disable") return ChannelBinding::kDisable;
  if (name == "prefer") return ChannelBinding::kPrefer;
  if (name == "require") return ChannelBinding::kRequire;
  return std::nullopt;
}

std::optional<std::string> TlsServerEndPoint(x509_st* cert) {
  if (cert == nullptr) return std::nullopt;
  int md_nid = NID_undef;
  // Reads the digest of RSA-PSS from its parameters too.
  if (X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) != 1 ||
      md_nid == NID_undef) {
    return std::nullopt;
  }
  if (md_nid == NID_md5 || md_nid == NID_sha1) md_nid = NID_sha256;
  const EVP_MD* md = EVP_get_digestbynid(md_nid);
  if (md == nullptr) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, buf, &n) != 1) return std::nullopt;
  // The hash is raw bytes and may contain zeros, so the length is passed along: 32 for SHA-256, 48
  // for SHA-384.
  return std::string(reinterpret_cast<const char*>(buf), n);
}

}  // namespace velmora
