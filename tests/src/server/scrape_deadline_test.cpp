// The time a scrape may take, from the scraper's header or the configured fallback.
#include "server/scrape_deadline.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(ScrapeBudgetTest, HeaderLessTheMarginNeverBelowHalfOrTheFallback) {
  constexpr std::chrono::nanoseconds kFallback = 60s;
  struct Case {
    const char* header;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"10", 9500ms},
      {"3", 2500ms},
      {" 2.5 ", 2s},
      {"1", 500ms},
      {"0.6", 300ms},  // half of it: the margin would leave only 100 ms
      {"0.1", 50ms},
      {"86400", 86400s - 500ms},
      {"1e9", kFallback},  // only plain decimal seconds
      {"999999999999", 86400s - 500ms},
      {"", kFallback},
      {"0", kFallback},
      {"-3", kFallback},
      {"abc", kFallback},
      {"3s", kFallback},
      {"nan", kFallback},
      {"inf", kFallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrapeBudget(c.header, kFallback), c.want) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace server
