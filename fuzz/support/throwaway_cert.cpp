/*
 * Makes an EC key and a self-signed certificate in memory, then writes both as PEM into a fresh
 * private directory. The constructor does all the work and calls Fail at the first step that goes
 * wrong; the destructor removes what was written. The OpenSSL and stdio handles are held by
 * unique_ptr, so they are released when the constructor returns and only the paths stay.
 */
#include "support/throwaway_cert.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/marker.h"

namespace fuzz {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// mkdtemp replaces the X's in place, hence the writable, null-terminated copy of the pattern. An
// empty TMPDIR counts as unset.
std::string MakeDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_fuzz_tls_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) Fail("cannot create a directory for the certificate", {pattern});
  return name.data();
}

}  // namespace

ThrowawayCert::ThrowawayCert()
    : dir_(MakeDir()), cert_file_(dir_ + "/server.crt"), key_file_(dir_ + "/server.key") {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) Fail("cannot make a key and a certificate");
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // A minute back, so that a clock a little behind still takes it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Taking the subject as issuer and signing with the certificate's own key makes it self-signed.
  // Signing comes last because the signature covers the fields set above; X509_sign returns the
  // signature's length, so zero or less is a failure.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    Fail("cannot sign the certificate");
  }
  // Created with mode 0600, so the key is at no moment readable by other users.
  const int key_fd = ::open(key_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  File key_out(key_fd < 0 ? nullptr : ::fdopen(key_fd, "w"));
  File cert_out(std::fopen(cert_file_.c_str(), "w"));
  // Flushed here because FileClose drops the result of fclose, and a full disk would otherwise go
  // unnoticed.
  if (!key_out || !cert_out ||
      PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(cert_out.get(), cert.get()) != 1 || std::fflush(key_out.get()) != 0 ||
      std::fflush(cert_out.get()) != 0) {
    Fail("cannot write the certificate and its key", {dir_});
  }
}

// The files go first, since rmdir removes only an empty directory.
ThrowawayCert::~ThrowawayCert() {
  ::unlink(cert_file_.c_str());
  ::unlink(key_file_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace fuzz
