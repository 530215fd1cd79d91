/*
 * Checks ParseRequestHead on heads handed over as complete strings, with no socket involved. Long
 * fields must come back uncut, heads that cannot be served must fail with an error kind that tells
 * the cause, and repeated fields must stay separate in the list yet join on lookup. Head supplies
 * the request line, Host and the closing blank line, so the fields passed to it must each end in
 * their own CRLF.
 */
#include <gtest/gtest.h>

#include "server/request_head.h"

namespace server {
namespace {

std::string Head(const std::string& fields) {
  return "GET /metrics?x=1 HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

// Fields of any length within the head's limit are read whole; Beast's own field container
// would throw past 64 KiB.
TEST(RequestHead, FieldsOfAnyLengthWithinTheLimitAreReadWhole) {
  const std::string value(70000, 'v');
  const std::string name = "X-" + std::string(70000, 'n');
  std::string accept;
  // Counting from 10000 keeps the numbers five digits wide, so each entry is 15 bytes and none
  // repeats.
  for (int i = 0; i < 40000; ++i) accept += "x/y" + std::to_string(10000 + i) + ";q=0.5,";
  struct Case {
    const char* name;
    std::string field_name, field_value;
  } cases[] = {
      {"value past 64 KiB", "X-A", value},
      {"name past 64 KiB", name, "v"},
      {"640 KB on one line", "Accept", accept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequestHead(Head(c.field_name + ": " + c.field_value + "\r\n"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Header(c.field_name), c.field_value);
    // Sent as "Host" and looked up as "host": the lookup ignores case.
    EXPECT_EQ(r->Header("host"), "t");
    EXPECT_EQ(r->path, "/metrics");
    EXPECT_EQ(r->raw_query, "x=1");
    EXPECT_EQ(r->version, 11);
  }
}

TEST(RequestHead, HeadsItCannotServeAreToldApart) {
  struct Case {
    const char* name;
    std::string head;
    base::ErrorKind kind;
  } cases[] = {
      {"over the limit", Head("X-A: " + std::string(kMaxHeaderBytes, 'a') + "\r\n"),
       error::kTooLarge},
      {"cut short", "GET / HTTP/1.1\r\nHost: t\r\n", error::kIncomplete},
      {"no version", "GET /\r\n\r\n", error::kMalformed},
      {"unreadable target", "GET /%zz HTTP/1.1\r\n\r\n", error::kMalformed},
      {"a status line", "HTTP/1.1 200 OK\r\n\r\n", error::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequestHead(c.head);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().message;
  }
}

TEST(RequestHead, RepeatedFieldsKeepTheirOrderAndHttp10IsTold) {
  auto r = ParseRequestHead(
      "GET / HTTP/1.0\r\nAccept-Encoding: gzip\r\nX: 1\r\n"
      "accept-encoding: br\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->version, 10);
  EXPECT_EQ(r->HeaderValues("Accept-Encoding"), "gzip, br");
  // The two Accept-Encoding fields, though spelled in different case, remain two entries here;
  // only HeaderValues joins them, in order of arrival.
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[1].first, "X");
}

}  // namespace
}  // namespace server
