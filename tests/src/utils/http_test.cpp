/*
 * Checks which addresses utils::ValidateURI accepts and the exact message for each refusal.
 * Refusals come in two kinds, text that can't be parsed and a parsed scheme other than http or
 * https, and the last test tells them apart by the error's cause.
 */
#include "utils/http.h"

#include <gtest/gtest.h>

namespace {

TEST(ValidateURI, AcceptsHttpAndHttps) {
  // Scheme case doesn't matter, and "http:opaque" shows that a host isn't required.
  for (const char* uri : {"http://127.0.0.1:8080/metrics", "https://host/", "HTTP://Host",
                          "hTTps://h:1/p?q=1", "http://user:pw@host:9/x", "http://[::1]:80/",
                          "http:opaque", "https://h/a%20b#frag", "http://h/?"}) {
    auto s = utils::ValidateURI(uri);
    // The conditional keeps error() from being read on a success, since the streamed values sit
    // beside the check.
    EXPECT_TRUE(s.ok()) << uri << ": " << (s.ok() ? "" : s.error().message);
  }
}

TEST(ValidateURI, RefusesWithReasons) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ftp://x", "unsupported scheme: ftp"},
      {"FTP://x/y", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"mailto:a@b", "unsupported scheme: mailto"},
      {"localhost:9187", "unsupported scheme: localhost"},
      {"host/metrics", "invalid URI format: parse \"host/metrics\": invalid URI for request"},
      {"127.0.0.1:8080", "invalid URI format: parse \"127.0.0.1:8080\": invalid URI for request"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"http://h\n",
       "invalid URI format: parse \"http://h\\n\": net/url: invalid control character in URL"},
      {"http://h:port/",
       "invalid URI format: parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/",
       "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h#f",
       "invalid URI format: parse \"http://h#f\": invalid character \"#\" in host name"},
      {"http://us^er@h/",
       "invalid URI format: parse \"http://us^er@h/\": net/url: invalid userinfo"},
      {"http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
  };
  for (const auto& [uri, msg] : rows) {
    auto s = utils::ValidateURI(uri);
    ASSERT_FALSE(s.ok()) << uri;
    EXPECT_EQ(s.error().message, msg) << uri;
  }
}

// The reading failure is kept as the cause, so callers can tell the two kinds apart.
TEST(ValidateURI, KeepsTheReadingErrorAsCause) {
  auto s = utils::ValidateURI("nope");
  ASSERT_FALSE(s.ok());
  // Must stop the test here, because the next check dereferences cause.
  ASSERT_NE(s.error().cause, nullptr);
  EXPECT_EQ(s.error().cause->message, "parse \"nope\": invalid URI for request");
  // An unsupported scheme has no underlying parse error, so its cause stays null.
  EXPECT_EQ(utils::ValidateURI("ftp://x").error().cause, nullptr);
}

}  // namespace
