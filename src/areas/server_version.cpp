/*
 * A check of the major number gates the single query, and Classify must accept both of its answers
 * before a nonzero version is returned.
 */
#include "areas/server_version.h"

#include <string>

#include "logger/logger.h"

namespace areas {

namespace {

constexpr std::string_view kVersionSQL =
    "SELECT version(), current_setting('server_version_num')::int";
constexpr std::string_view kStockPrefix = "PostgreSQL ";

}  // namespace

int MajorOf(std::string_view server_version) {
  int major = 0;
  for (char ch : server_version) {
    // The bound is tested before each multiplication, so major never exceeds 10009 and a long run
    // of digits cannot overflow it.
    if (ch < '0' || ch > '9' || major > 1000) break;
    major = major * 10 + (ch - '0');
  }
  return major;
}

ServerVersion Classify(std::string_view version_text, int64_t version_num) {
  // substr stops at the end of the text, so one shorter than the prefix simply compares unequal.
  const bool stock = version_text.substr(0, kStockPrefix.size()) == kStockPrefix &&
                     version_num >= kFirstStockMajor * 10000 &&
                     version_num < (kLastStockMajor + 1) * 10000;
  return ServerVersion{stock ? version_num : 0};
}

ServerVersion ReadServerVersion(velmora::DB& db) {
  auto sent = db.ServerVersion();
  if (!sent.ok()) return {};
  const int major = MajorOf(*sent);
  if (major < kFirstStockMajor || major > kLastStockMajor) return {};
  std::string text;
  int64_t num = 0;
  if (auto st = db.QueryRow(kVersionSQL, {}, &text, &num); !st.ok()) {
    LOG_DEBUG("Failed to read the server version: {}", st.error().message);
    return {};
  }
  return Classify(text, num);
}

}  // namespace areas
