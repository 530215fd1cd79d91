#include "velmora/saslprep.h"

#include <stringprep.h>

#include <cstdint>
#include <vector>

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
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp, min;
    if (b0 < 0x80) {
      n = 1, cp = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

void EncodeUtf8(const uint32_t* cps, size_t n, SecretText& out) {
  std::string bytes;
  bytes.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = cps[i];
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | c >> 6);
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | c >> 12);
      bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | c >> 18);
      bytes += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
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
