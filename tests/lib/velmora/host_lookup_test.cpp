#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/host_lookup.h"

namespace velmora {
namespace {

TEST(ResolveTest, AddressesGiveThemselvesAndBadNamesFail) {
  for (const char* ip : {"127.0.0.1", "::1", "10.1.2.3"}) {
    auto got = ResolveHost(ip);
    ASSERT_TRUE(got.ok()) << ip;
    EXPECT_EQ(*got, std::vector<std::string>{ip});
  }
  auto bad = ResolveHost("nosuch.invalid");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("lookup nosuch.invalid: ")) << bad.error().message;
}

}  // namespace
}  // namespace velmora
