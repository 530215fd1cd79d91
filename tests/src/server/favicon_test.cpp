/*
 * Checks the built-in icon's bytes for structure and picture, then calls its handler directly,
 * without a server, to see those same bytes served with the icon content type.
 */
#include "server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "ico_check.h"

namespace server {
namespace {

TEST(Favicon, IsOneValid32By32IconOf32Bits) {
  favicon icon;
  const std::string_view b = icon.bytes();
  ASSERT_EQ(b.size(), 4286u);
  EXPECT_EQ(testing_ico::CheckIco(b), "");
}

TEST(Favicon, HasArtworkAndTransparentCorners) {
  favicon icon;
  const std::string_view b = icon.bytes();
  // The size must hold before pixels are read: the last one ends at 62 + 1023 * 4 + 4 = 4158,
  // inside the 4286 bytes.
  ASSERT_EQ(b.size(), 4286u);
  // Pixel rows are stored bottom-up, BGRA.
  auto px = [&](int x, int y) { return b.substr(62 + ((31 - y) * 32 + x) * 4, 4); };
  // Byte 3 of a pixel is its alpha. The top-left pixel lies in the last stored row, at 62 + 31 *
  // 32 * 4 = 4030.
  EXPECT_EQ(static_cast<uint8_t>(px(0, 0)[3]), 0) << "top-left corner is rounded off";
  EXPECT_EQ(static_cast<uint8_t>(px(31, 31)[3]), 0) << "bottom-right corner is rounded off";
  EXPECT_EQ(static_cast<uint8_t>(px(16, 2)[3]), 255) << "the middle of the top edge is opaque";
  std::set<std::string_view> colours;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) colours.insert(px(x, y));
  }
  EXPECT_GT(colours.size(), 20u) << "a picture, not a flat square";
}

TEST(Favicon, ServedAsIcon) {
  favicon icon;
  HttpRequest r;
  r.method = "GET";
  r.path = r.target = "/favicon.ico";
  ResponseWriter w;
  icon.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(w.body(), icon.bytes());
}

}  // namespace
}  // namespace server
