/*
 * Runs chains of handler steps on a Request directly, with no server or socket. The tests read the
 * outcome from two places: what Run returns, and the status, headers and body left in the response
 * writer. Where a test makes several runs, each has its own writer, so an earlier answer cannot
 * leak into a later check.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ratelimit/ratelimit.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(Request, StepsRunInOrderUntilOneFails) {
  std::vector<std::string> ran;
  std::vector<HandlerFunc> chain = {
      [&](Request&) { ran.push_back("a"); },
      [&](Request& r) {
        // Recorded before the failure, so `ran` ends as a, b. The text travels in r.error and the
        // status through Fail; the checks below look for both in the writer.
        ran.push_back("b");
        r.error = base::Error("go away");
        r.Fail(403);
      },
      [&](Request&) { ran.push_back("c"); },
  };
  HttpRequest http;
  ResponseWriter w;
  Request r{http, w, std::nullopt, chain};
  EXPECT_FALSE(r.Run());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.body(), "go away") << "the error text is the whole body, no line end";
}

TEST(Request, EmptyOrPassingChainGoesOn) {
  HttpRequest http;
  for (size_t steps : {0u, 3u}) {
    int ran = 0;
    std::vector<HandlerFunc> chain(steps, [&](Request&) { ++ran; });
    ResponseWriter w;
    Request r{http, w, std::nullopt, chain};
    EXPECT_TRUE(r.Run());
    EXPECT_EQ(ran, static_cast<int>(steps));
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.HasHeader("Content-Type"));
  }
}

TEST(Ratelimit, PassesTheBurstThenAnswers429) {
  // An hour is far longer than the test runs, so no token returns by itself: requests 0 and 1 use
  // up the burst of two, 2 and 3 are refused.
  auto limiter = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.ok());
  std::vector<HandlerFunc> chain = {Ratelimit(*limiter)};
  HttpRequest http;
  for (int i = 0; i < 4; ++i) {
    ResponseWriter w;
    Request r{http, w, std::nullopt, chain};
    const bool passed = r.Run();
    if (i < 2) {
      EXPECT_TRUE(passed) << "request " << i;
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(w.body(), "");
    } else {
      EXPECT_FALSE(passed) << "request " << i;
      EXPECT_EQ(w.status(), 429);
      EXPECT_EQ(w.Header("Content-Type"), "text/html");
      EXPECT_EQ(w.body(), "rate limited");
      EXPECT_EQ(w.body().size(), 12u);
    }
  }
  // A token back lets exactly one more through.
  (*limiter)->Put();
  ResponseWriter w;
  Request r{http, w, std::nullopt, chain};
  EXPECT_TRUE(r.Run());
}

}  // namespace
}  // namespace server
