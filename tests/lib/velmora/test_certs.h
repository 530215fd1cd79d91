// Self-signed certificates made in memory for channel-binding tests, by key type and signature
// digest.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vtest {

enum class CertKey { kEcP256, kEd25519, kRsa2048 };

// A self-signed certificate of a fresh key; `md` null for the key types that sign without a
// separate digest (Ed25519). Null on failure.
inline std::shared_ptr<X509> MakeSelfSigned(CertKey key_type, const EVP_MD* md) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  switch (key_type) {
    case CertKey::kEcP256:
      key.reset(EVP_EC_gen("P-256"));
      break;
    case CertKey::kEd25519:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
    case CertKey::kRsa2048:
      key.reset(EVP_RSA_gen(2048));
      break;
  }
  if (!key) return nullptr;
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vx-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), md) == 0) return nullptr;
  return cert;
}

// The digest of the certificate's DER encoding with `md`, computed apart from the driver.
inline std::string DerDigest(X509* cert, const EVP_MD* md) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der, static_cast<size_t>(len), out, &n, md, nullptr);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace vtest
