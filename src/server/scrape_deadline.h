// How long one scrape may take: the scraper's own time-out less a margin for the reply.
#pragma once

#include <chrono>
#include <string_view>

namespace server {

// The header through which Prometheus tells its scrape time-out, in seconds.
inline constexpr const char* kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// Kept free for encoding and sending the reply before the scraper gives up.
inline constexpr std::chrono::milliseconds kReplyMargin{500};
// How long a scrape that joined a running collection waits past its own deadline for it.
inline constexpr std::chrono::milliseconds kJoinGrace{400};

// The time a scrape may take: the header's time-out less kReplyMargin, but never less than half
// of it (a tiny time-out still leaves room to collect something); `fallback` when the header is
// absent or not a positive number of seconds.
std::chrono::nanoseconds ScrapeBudget(std::string_view timeout_header,
                                      std::chrono::nanoseconds fallback);

}  // namespace server
