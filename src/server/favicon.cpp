#include "server/favicon.h"

#include <array>
#include <cstdint>

namespace server {
namespace {

constexpr int kSide = 32;
constexpr int kHeaderSize = 6 + 16;
constexpr int kInfoSize = 40;
constexpr int kPixelBytes = kSide * kSide * 4;
constexpr int kMaskBytes = kSide * 4;  // one bit per pixel, rows padded to 32 bits
constexpr int kIconSize = kHeaderSize + kInfoSize + kPixelBytes + kMaskBytes;
static_assert(kIconSize == 4286);

struct Rgba {
  uint8_t r, g, b, a;
};

// Coverage of pixel (x, y) by the rounded square, in sixteenths (4x4 samples per pixel).
constexpr int coverage(int x, int y) {
  constexpr int kRadius4 = 6 * 4;  // corner radius in quarter pixels
  constexpr int kSide4 = kSide * 4;
  int covered = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      // Sample centres in eighths of a pixel, doubled to stay in integers.
      const int px = (x * 4 + sx) * 2 + 1, py = (y * 4 + sy) * 2 + 1;
      const int lo = kRadius4 * 2, hi = (kSide4 - kRadius4) * 2;
      const int cx = px < lo ? lo : px > hi ? hi : px;
      const int cy = py < lo ? lo : py > hi ? hi : py;
      const int dx = px - cx, dy = py - cy;
      if (dx * dx + dy * dy <= (kRadius4 * 2) * (kRadius4 * 2)) ++covered;
    }
  }
  return covered;
}

// A bar chart of three rising white bars on the page's blue gradient.
constexpr bool inBar(int x, int y) {
  constexpr int kBase = 25;
  constexpr struct { int left, height; } kBars[] = {{7, 8}, {14, 13}, {21, 18}};
  for (const auto& b : kBars) {
    if (x >= b.left && x < b.left + 5 && y < kBase && y >= kBase - b.height) return true;
  }
  return false;
}

constexpr Rgba pixel(int x, int y) {
  const int cover = coverage(x, y);
  if (cover == 0) return {0, 0, 0, 0};
  const uint8_t alpha = static_cast<uint8_t>(cover * 255 / 16);
  if (inBar(x, y)) return {0xff, 0xff, 0xff, alpha};
  // 45 degree gradient from #6e7dff (top left) to #00b5e2 (bottom right).
  const int t = x + y, n = 2 * (kSide - 1);
  auto mix = [&](int from, int to) { return static_cast<uint8_t>((from * (n - t) + to * t) / n); };
  return {mix(0x6e, 0x00), mix(0x7d, 0xb5), mix(0xff, 0xe2), alpha};
}

constexpr std::array<char, kIconSize> buildIcon() {
  std::array<char, kIconSize> out{};
  int pos = 0;
  auto u8 = [&](uint32_t v) { out[pos++] = static_cast<char>(v & 0xff); };
  auto u16 = [&](uint32_t v) {
    u8(v);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // Icon directory: reserved, type 1 (icon), one image.
  u16(0);
  u16(1);
  u16(1);
  // Directory entry: 32x32, no palette, 1 plane, 32 bits, size and offset of the image.
  u8(kSide);
  u8(kSide);
  u8(0);
  u8(0);
  u16(1);
  u16(32);
  u32(kIconSize - kHeaderSize);
  u32(kHeaderSize);
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  u32(kInfoSize);
  u32(kSide);
  u32(kSide * 2);
  u16(1);
  u16(32);
  u32(0);  // no compression
  u32(kPixelBytes + kMaskBytes);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  // Pixels bottom-up, BGRA.
  for (int y = kSide - 1; y >= 0; --y) {
    for (int x = 0; x < kSide; ++x) {
      const Rgba p = pixel(x, y);
      u8(p.b);
      u8(p.g);
      u8(p.r);
      u8(p.a);
    }
  }
  // Transparency mask, bottom-up: a set bit marks a fully transparent pixel.
  for (int y = kSide - 1; y >= 0; --y) {
    for (int byte = 0; byte < 4; ++byte) {
      uint32_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (pixel(byte * 8 + bit, y).a == 0) bits |= 0x80u >> bit;
      }
      u8(bits);
    }
  }
  return out;
}

constexpr std::array<char, kIconSize> kIcon = buildIcon();

}  // namespace

favicon::favicon() : body(kIcon.data(), kIcon.size()) {}

void favicon::ServeHTTP(ResponseWriter& w, const HttpRequest&) const {
  w.SetHeader("Content-Type", "image/x-icon");
  w.Write(body);
}

}  // namespace server
