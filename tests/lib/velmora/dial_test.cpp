/*
 * Checks the text NetworkAddress builds from an attempt: host:port, an IPv6 host in brackets, or a
 * socket file path when the host starts with a slash.
 */
#include <gtest/gtest.h>

#include "velmora/conn_config.h"
#include "velmora/dial.h"

namespace velmora {
namespace {

TEST(NetworkAddressTest, Forms) {
  const struct {
    Attempt attempt;
    const char* want;
  } cases[] = {
      {{"127.0.0.1", 5432, nullptr}, "127.0.0.1:5432"},
      {{"::1", 6000, nullptr}, "[::1]:6000"},
      {{"db.example", 1, nullptr}, "db.example:1"},
      {{"/var/run/postgresql", 5432, nullptr}, "/var/run/postgresql/.s.PGSQL.5432"},
      {{"/tmp/", 5433, nullptr}, "/tmp/.s.PGSQL.5433"},
      {{"/", 7, nullptr}, "/.s.PGSQL.7"},
  };
  // EXPECT_EQ lets later rows run; the host names the failing one.
  for (const auto& c : cases) EXPECT_EQ(NetworkAddress(c.attempt), c.want) << c.attempt.host;
}

}  // namespace
}  // namespace velmora
