/*
 * Decodes, checks and writes UTF-8 by hand with shifts and masks. The validity check relies on the
 * decoder for anything beyond ASCII, so the two agree on what is well formed, while the two length
 * helpers look at lead bits alone and accept ill-formed text.
 */
#include "gotext/utf8.h"

#include <cstring>

namespace gotext {

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  // Tests the bound before the byte, so a sequence cut off by the end of `s` is not read past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 80 80 would give 0, an overlong form, and ED A0 80 would give 0xD800, a surrogate.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    *len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const int32_t r =
        ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    *len = 4;
    return r;
  }
  return -1;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Label values are nearly always ASCII: skip eight bytes at a time while no high bit is set.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The inner loop may have reached the end, where DecodeRune would have no byte to read.
    if (i >= n) break;
    size_t len;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 is written as C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29 into
    // the next.
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t CountLeadBytes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t AnnouncedLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const size_t n = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 1;
  // A text cut short inside a character gives what is there: E2 82 announces 3 and returns 2.
  return n > s.size() ? s.size() : n;
}

}  // namespace gotext
