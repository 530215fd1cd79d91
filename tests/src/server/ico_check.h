// Checks that bytes form an ICO file with one 32x32 image at 32 bits per pixel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_ico {

inline uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Empty when valid, else what is wrong.
inline std::string CheckIco(std::string_view b) {
  if (b.size() != 4286) return "size " + std::to_string(b.size());
  auto want = [&](const char* what, size_t at, int n, uint32_t v) -> std::string {
    const uint32_t got = le(b, at, n);
    return got == v ? "" : std::string(what) + " is " + std::to_string(got);
  };
  std::string err;
  for (std::string e :
       {want("reserved", 0, 2, 0), want("type", 2, 2, 1), want("count", 4, 2, 1),
        want("width", 6, 1, 32), want("height", 7, 1, 32), want("palette", 8, 1, 0),
        want("entry reserved", 9, 1, 0), want("planes", 10, 2, 1), want("bit count", 12, 2, 32),
        want("image size", 14, 4, 4286 - 22), want("image offset", 18, 4, 22),
        want("info size", 22, 4, 40), want("bitmap width", 26, 4, 32),
        want("bitmap height", 30, 4, 64), want("bitmap planes", 34, 2, 1),
        want("bitmap bits", 36, 2, 32), want("compression", 38, 4, 0)}) {
    if (!e.empty()) err += e + "; ";
  }
  // The AND mask after the pixels must mark exactly the fully transparent pixels.
  const size_t pixels = 62, mask = pixels + 32 * 32 * 4;
  for (int row = 0; row < 32; ++row) {
    for (int x = 0; x < 32; ++x) {
      const bool transparent = static_cast<uint8_t>(b[pixels + (row * 32 + x) * 4 + 3]) == 0;
      const bool bit = (static_cast<uint8_t>(b[mask + row * 4 + x / 8]) >> (7 - x % 8)) & 1;
      if (transparent != bit) {
        err += "mask bit of row " + std::to_string(row) + " col " + std::to_string(x) + "; ";
        return err;
      }
    }
  }
  return err;
}

}  // namespace testing_ico
