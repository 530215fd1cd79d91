// bcrypt hashes for tests, made by the system's libcrypt as htpasswd -B would. A low cost keeps
// them quick under the sanitizers.
#pragma once

#include <crypt.h>

#include <memory>
#include <string>

namespace testing_auth {

inline std::string BcryptHash(const std::string& password, const char* prefix = "$2b$",
                              unsigned long cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  return out == nullptr || out[0] == '*' ? std::string() : std::string(out);
}

// The value of an Authorization header for basic credentials.
inline std::string BasicHeader(const std::string& user, const std::string& password) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return "Basic " + out;
}

}  // namespace testing_auth
