#include "velmora/saslprep.h"

#include <stringprep.h>

#include <cstdint>
#include <vector>

#include "gotext/utf8.h"

namespace velmora {

namespace {

// A buffer of code points that is wiped when dropped.
struct CodePoints {
  std::vector<uint32_t> v;
  ~CodePoints() { OPENSSL_cleanse(v.data(), v.size() * sizeof(uint32_t)); }
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no NUL); false on
// any fault.
bool DecodeUtf8(std::string_view s, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = gotext::DecodeRune(s, i, &len);
    if (r <= 0) return false;
    out.push_back(static_cast<uint32_t>(r));
    i += len;
  }
  return true;
}

void EncodeUtf8(const uint32_t* cps, size_t n, SecretText& out) {
  std::string bytes;
  bytes.reserve(n * 4);  // no reallocation leaves a copy of the secret behind
  for (size_t i = 0; i < n; ++i) gotext::AppendRune(bytes, cps[i]);
  out.Assign(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.capacity());
}

// Passwords are stored strings: code points unassigned in the profile's Unicode version are
// prohibited, as the server treats them.
constexpr Stringprep_profile_flags kFlags = STRINGPREP_NO_UNASSIGNED;

// NFKC expands one code point to at most 18.
constexpr size_t kMaxExpansion = 18;

}  // namespace

void PreparePassword(std::string_view password, SecretText& out) {
  bool ascii = true;
  for (char c : password) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    out.Assign(password);
    return;
  }
  CodePoints cps;
  cps.v.reserve(password.size() * kMaxExpansion + 1);
  if (!DecodeUtf8(password, cps.v)) {
    out.Assign(password);
    return;
  }
  size_t len = cps.v.size();
  cps.v.resize(cps.v.capacity());
  if (stringprep_4i(cps.v.data(), &len, cps.v.size(), kFlags, stringprep_saslprep) !=
      STRINGPREP_OK) {
    out.Assign(password);
    return;
  }
  EncodeUtf8(cps.v.data(), len, out);
}

}  // namespace velmora
