/*
 * Computes the client's answers to a server's password challenges. Proof and Md5OverSha256Reply
 * both stretch the password through DeriveKeys and then mix in the challenge, whereas Md5Reply
 * only nests two MD5 digests. Intermediate keys are raw 32-byte arrays, and the replies are
 * hexadecimal text. Malformed challenge fields and failed key derivations come back as errors.
 */
#include "velmora/auth.h"
#include "velmora/errors.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

namespace velmora::auth {

namespace {

using Digest32 = std::array<unsigned char, 32>;

// The server's key labels: "Sever Key" really is spelled without the "r".
constexpr std::string_view kServerKeyLabel = "Sever Key";
constexpr std::string_view kClientKeyLabel = "Client Key";

std::string DigestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), n));
}

// `md` must produce at most 32 bytes, because EVP_Digest writes before the length is compared.
// SHA-256 and SM3 both give exactly 32.
bool Digest(const EVP_MD* md, const unsigned char* data, size_t len, Digest32* out) {
  unsigned int n = 0;
  return md != nullptr && EVP_Digest(data, len, out->data(), &n, md, nullptr) == 1 && n == 32;
}

bool HmacSha256(const unsigned char* key, size_t key_len, std::string_view data, Digest32* out) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(key_len),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out->data(),
              &n) != nullptr &&
         n == 32;
}

// `stored` is the hash of `client`; `server` comes from the same stretched password under the
// other label.
struct Keys {
  Digest32 server, client, stored;
};

// `stored_hash` affects only the last step, from client key to stored key. PBKDF2 runs over
// HMAC-SHA-1 and the two labelled keys use HMAC-SHA-256 whichever hash is chosen.
base::Result<Keys> DeriveKeys(std::string_view password, std::string_view random_code,
                              int32_t iterations, const EVP_MD* stored_hash) {
  std::string salt;
  // The salt is the decoded bytes, not the hexadecimal characters: 64 characters make 32 salt
  // bytes.
  if (!HexDecode(random_code, &salt)) {
    return Pq("malformed authentication request: random code is not hexadecimal");
  }
  if (iterations < 1) {
    return Pq("malformed authentication request: iteration count " + std::to_string(iterations));
  }
  Digest32 k;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha1(), k.size(),
                        k.data()) != 1) {
    return Pq("key derivation failed");
  }
  Keys keys;
  if (!HmacSha256(k.data(), k.size(), kServerKeyLabel, &keys.server) ||
      !HmacSha256(k.data(), k.size(), kClientKeyLabel, &keys.client) ||
      !Digest(stored_hash, keys.client.data(), keys.client.size(), &keys.stored)) {
    return Pq("key derivation failed");
  }
  return keys;
}

// Hexadecimal in which a byte below 16 is its single digit followed by "0": what the server
// computes on its side of the MD5-over-SHA-256 method.
std::string ServerStyleHex(const Digest32& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    // Byte 0x0a becomes "a0", where HexLower writes "0a". As 0xa0 also gives "a0", the text cannot
    // be decoded back, and using HexLower here would change the reply.
    if (b < 16) {
      out.push_back(kDigits[b]);
      out.push_back('0');
    } else {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  }
  return out;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and index
    // outside the table.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts either letter case, and empty input gives an empty result. An odd length leaves `*out`
// alone, but a bad digit leaves the bytes decoded so far, so use it only after true. `hex` must
// not view `*out`, which is cleared before reading.
bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The password comes before the user name, and the inner digest enters the second round as 32
// hexadecimal characters, not 16 raw bytes. `salt4` is raw and may contain zero bytes; its length
// travels with the view.
std::string Md5Reply(std::string_view user, std::string_view password, std::string_view salt4) {
  std::string inner = DigestHex(EVP_md5(), std::string(password) + std::string(user));
  return "md5" + DigestHex(EVP_md5(), inner + std::string(salt4));
}

base::Result<std::string> Proof(std::string_view password, std::string_view random_code,
                                std::string_view token, int32_t iterations, ProofHash hash) {
  const EVP_MD* md = hash == ProofHash::kSha256 ? EVP_sha256() : EVP_sm3();
  if (md == nullptr) return Pq("SM3 is not available in this build");
  auto keys = DeriveKeys(password, random_code, iterations, md);
  if (!keys.ok()) return keys.error();
  std::string token_bytes;
  if (!HexDecode(token, &token_bytes)) {
    return Pq("malformed authentication request: token is not hexadecimal");
  }
  Digest32 sig;
  // The stored key signs the decoded token, so the same password gives a different proof for each
  // token.
  if (!HmacSha256(keys->stored.data(), keys->stored.size(), token_bytes, &sig)) {
    return Pq("key derivation failed");
  }
  std::string proof(32, '\0');
  // XOR hides the client key under the signature. Whoever holds the stored key can compute the
  // same signature, XOR it away and hash the result to compare it with the stored key.
  for (size_t i = 0; i < 32; ++i) proof[i] = static_cast<char>(sig[i] ^ keys->client[i]);
  return HexLower(proof);
}

base::Result<std::string> Md5OverSha256Reply(std::string_view password,
                                             std::string_view random_code, std::string_view salt4) {
  // The iteration count is fixed at 2048 because this method takes none from its caller.
  auto keys = DeriveKeys(password, random_code, 2048, EVP_sha256());
  if (!keys.ok()) return keys.error();
  // Here the random code goes in as its hexadecimal text, although DeriveKeys used its decoded
  // bytes as salt. The order of the four parts is part of the result.
  std::string input(random_code);
  input += ServerStyleHex(keys->server);
  input += ServerStyleHex(keys->stored);
  input += salt4;
  std::string digest = DigestHex(EVP_md5(), input);
  // Takes the first 16 characters of the hexadecimal digest and encodes those characters again, so
  // a leading 'a' becomes "61". The reply is "md5" plus 32 characters, the same length as that of
  // Md5Reply.
  return "md5" + HexLower(std::string_view(digest).substr(0, 16));
}

}  // namespace velmora::auth
