// The server's side of SCRAM-SHA-256 for the scripted fake server, computed apart from the
// driver (OpenSSL's PBKDF2 and base64): it reads the client's messages, checks the proof and
// the channel-binding data, and makes the server-first and server-final messages.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>

#include "fake_server.h"

namespace vtest {

inline std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
inline std::string UnB64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = text.size() >= 2 ? (text.end()[-1] == '=') + (text.end()[-2] == '=') : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}
inline std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}
inline std::string Sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A SASL request (code 10) offering `names`.
inline std::string SaslRequest(const std::vector<std::string>& names) {
  std::string body;
  for (const auto& n : names) body += Str(n);
  return Auth(10, body + std::string(1, '\0'));
}

// What the server saw of one exchange, and the messages it would send on the good path.
struct ScramSeen {
  std::string mechanism;
  std::string gs2;         // the client's gs2 header
  std::string first_bare;  // client-first-message-bare
  std::string client_nonce;
  std::string server_nonce;
  std::string server_first;  // the good server-first message
  std::string final_message;
  bool binding_ok = false;  // c= held the gs2 header and the expected binding data
  bool proof_ok = false;
  std::string server_final;  // the good server-final message ("v=...")
};

struct ScramVerifier {
  std::string password = "pencil";  // as the server prepared it
  std::string salt = "0123456789abcdef";
  int iterations = 4096;
  std::string binding;  // the tls-server-end-point data expected after a "p=" header

  // Reads the SASLInitialResponse; false when it is not one.
  bool ReadInitial(ServerSide& s, ScramSeen& seen) const {
    auto m = s.Read();
    if (!m || m->type != 'p') return false;
    size_t nul = m->body.find('\0');
    if (nul == std::string::npos || m->body.size() < nul + 5) return false;
    seen.mechanism = m->body.substr(0, nul);
    std::string first = m->body.substr(nul + 5);
    size_t second_comma = first.find(',', first.find(',') + 1);
    if (second_comma == std::string::npos) return false;
    seen.gs2 = first.substr(0, second_comma + 1);
    seen.first_bare = first.substr(second_comma + 1);
    size_t r = seen.first_bare.find(",r=");
    if (r == std::string::npos) return false;
    seen.client_nonce = seen.first_bare.substr(r + 3);
    seen.server_nonce = seen.client_nonce + "Srv+n0nce/x";
    seen.server_first =
        "r=" + seen.server_nonce + ",s=" + B64(salt) + ",i=" + std::to_string(iterations);
    return true;
  }

  // Reads the SASLResponse and checks it against the good server-first message.
  bool ReadFinal(ServerSide& s, ScramSeen& seen) const {
    auto m = s.Read();
    if (!m || m->type != 'p') return false;
    seen.final_message = m->body;
    size_t p = m->body.rfind(",p=");
    if (p == std::string::npos) return true;
    const std::string without_proof = m->body.substr(0, p);
    const std::string proof = UnB64(m->body.substr(p + 3));
    const std::string cbind = seen.gs2 + (seen.gs2.starts_with("p=") ? binding : "");
    seen.binding_ok = without_proof == "c=" + B64(cbind) + ",r=" + seen.server_nonce;
    unsigned char sp[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, sp);
    const std::string salted(reinterpret_cast<const char*>(sp), 32);
    const std::string client_key = HmacSha256(salted, "Client Key");
    const std::string stored_key = Sha256(client_key);
    const std::string auth = seen.first_bare + "," + seen.server_first + "," + without_proof;
    const std::string signature = HmacSha256(stored_key, auth);
    std::string recovered(32, '\0');
    if (proof.size() == 32) {
      for (size_t i = 0; i < 32; ++i) recovered[i] = static_cast<char>(proof[i] ^ signature[i]);
    }
    seen.proof_ok = proof.size() == 32 && Sha256(recovered) == stored_key;
    seen.server_final = "v=" + B64(HmacSha256(HmacSha256(salted, "Server Key"), auth));
    return true;
  }
};

}  // namespace vtest
