#include "velmora/pbkdf2.h"

#include <openssl/evp.h>

#include <memory>

#include "velmora/errors.h"

namespace velmora {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr size_t kBlock = 64;  // SHA-256's input block

// HMAC-SHA-256 under one key: the inner and outer hash states after the padded key are kept,
// so that each message costs two copies of a state and two short hashes.
class Hmac {
 public:
  bool Init(std::string_view key) {
    unsigned char k[kBlock] = {};
    bool ok = true;
    if (key.size() > kBlock) {
      unsigned int n = 0;
      ok = EVP_Digest(key.data(), key.size(), k, &n, EVP_sha256(), nullptr) == 1;
    } else {
      std::copy(key.begin(), key.end(), reinterpret_cast<char*>(k));
    }
    unsigned char pad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    ok = ok && Start(inner_, pad);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    ok = ok && Start(outer_, pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    work_.reset(EVP_MD_CTX_new());
    return ok && work_ != nullptr;
  }
  // out = HMAC(key, msg); `out` may be `msg`.
  bool Sign(const unsigned char* msg, size_t len, unsigned char* out) {
    unsigned int n = 0;
    return EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), msg, len) == 1 &&
           EVP_DigestFinal_ex(work_.get(), out, &n) == 1 &&
           EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
           EVP_DigestUpdate(work_.get(), out, 32) == 1 &&
           EVP_DigestFinal_ex(work_.get(), out, &n) == 1;
  }

 private:
  static bool Start(MdCtx& c, const unsigned char* pad) {
    c.reset(EVP_MD_CTX_new());
    return c != nullptr && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(c.get(), pad, kBlock) == 1;
  }
  MdCtx inner_, outer_, work_;  // freeing a context wipes its state
};

}  // namespace

base::Status Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                          const base::Deadline& deadline, Key32& out) {
  if (iterations == 0) return Pq("key derivation failed: no iterations");
  Hmac hmac;
  if (!hmac.Init(password)) return Pq("key derivation failed");
  // U1 = HMAC(P, S || INT(1)); Ui = HMAC(P, Ui-1); T = U1 ^ ... ^ Uc.
  std::string first(salt);
  first.append({'\0', '\0', '\0', '\1'});
  Key32 u;
  if (!hmac.Sign(reinterpret_cast<const unsigned char*>(first.data()), first.size(), u.data())) {
    return Pq("key derivation failed");
  }
  out = u;
  for (uint32_t i = 1; i < iterations; ++i) {
    if (i % kPbkdf2Slice == 0 && deadline.Expired()) return base::DeadlineExceeded();
    if (!hmac.Sign(u.data(), u.size(), u.data())) return Pq("key derivation failed");
    for (size_t k = 0; k < u.size(); ++k) out.bytes[k] ^= u.bytes[k];
  }
  return {};
}

}  // namespace velmora
