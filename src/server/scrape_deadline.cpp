/*
 * Turns the scraper's time-out header into the time a scrape may use, with the caller's fallback
 * for unusable text.
 */
#include "server/scrape_deadline.h"

#include <charconv>
#include <cmath>
#include <string>

#include "gotext/trim.h"

namespace server {
namespace {

// Beyond a day a time-out means "none"; capping it keeps the arithmetic in range.
constexpr double kMaxTimeoutSeconds = 86400;

}  // namespace

std::chrono::nanoseconds ScrapeBudget(std::string_view timeout_header,
                                      std::chrono::nanoseconds fallback) {
  const std::string_view text = gotext::Trim(timeout_header, gotext::kSpaceTab);
  double seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The whole text must be a number: "10s" and "1e1" leave characters unread and give the
  // fallback.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds <= 0) {
    return fallback;
  }
  if (seconds > kMaxTimeoutSeconds) seconds = kMaxTimeoutSeconds;
  const auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  const auto budget = timeout - std::chrono::nanoseconds(kReplyMargin);
  // 10 s gives 9.5 s; 0.6 s less the margin would leave 0.1 s, so half, 0.3 s, is used.
  return budget > timeout / 2 ? budget : timeout / 2;
}

}  // namespace server
