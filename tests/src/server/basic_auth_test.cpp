// Basic authentication: bcrypt checks through libcrypt, the Authorization header's parsing, and
// the short memory of successful checks.
#include "server/basic_auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "bcrypt_hash.h"

namespace server {
namespace {

using testing_auth::BasicHeader;
using testing_auth::BcryptHash;
using namespace std::chrono_literals;

TEST(BasicAuthTest, BcryptOfEachPrefix) {
  // BcryptHash passes the prefix on to libcrypt, so each round makes a fresh hash with its own
  // salt and checks it against the same four candidates.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash = BcryptHash("s3cret", prefix);
    // Searching backwards from position 0 can only match at the very start. BcryptHash returns an
    // empty string when libcrypt fails, and the assertion then stops the test here rather than in
    // the checks below.
    ASSERT_EQ(hash.rfind(prefix, 0), 0u) << hash;
    EXPECT_TRUE(BcryptMatches("s3cret", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("s3cret ", hash)) << prefix;
    EXPECT_FALSE(BcryptMatches("", hash)) << prefix;
    // The explicit length of 8 keeps the six letters, the NUL and the x. Built from the bare
    // literal, the string would end at the NUL and be the right password.
    EXPECT_FALSE(BcryptMatches(std::string("s3cret\0x", 8), hash)) << "a NUL never cuts it short";
  }
  // Text that is no bcrypt hash, or no text at all, must come back as a plain mismatch.
  EXPECT_FALSE(BcryptMatches("x", "not a hash"));
  EXPECT_FALSE(BcryptMatches("x", ""));
}

TEST(BasicAuthTest, AuthorizationHeaders) {
  // In the table, substr(6) drops "Basic " from a built header, so a case can put another spelling
  // or another scheme before the same base64 text.
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {BasicHeader("alice", "pw"), true, "alice", "pw"},
      {BasicHeader("alice", "a:b:c"), true, "alice", "a:b:c"},  // the first colon ends the user
      {BasicHeader("", ""), true, "", ""},
      {BasicHeader("bob", "ünïcödé"), true, "bob", "ünïcödé"},
      {"basic " + BasicHeader("alice", "pw").substr(6), true, "alice", "pw"},
      {"BASIC   " + BasicHeader("alice", "pw1").substr(6) + " ", true, "alice", "pw1"},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Bearer " + BasicHeader("alice", "pw").substr(6), false, "", ""},
      {"Basic YWxpY2U=", false, "", ""},  // "alice": no colon
      {"Basic YWxp!2U6cHc=", false, "", ""},
      {"Basic YWxpY2U6cH", false, "", ""},  // not a whole number of quads
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(ParseBasicCredentials(c.header, user, password), c.ok) << c.header;
    // After a refusal nothing is asked of the two outputs, so callers should not read them.
    if (!c.ok) continue;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(BasicAuthTest, OnlyConfiguredUsersWithTheirOwnPassword) {
  // The two hashes carry different prefixes, so one BasicAuth is seen to serve both kinds side by
  // side.
  BasicAuth auth({{"alice", BcryptHash("wonderland")}, {"bob", BcryptHash("builder", "$2y$")}});
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "wonderland")));
  EXPECT_TRUE(auth.Allows(BasicHeader("bob", "builder")));
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "builder")));
  EXPECT_FALSE(auth.Allows(BasicHeader("bob", "wonderland")));
  EXPECT_FALSE(auth.Allows(BasicHeader("carol", "wonderland")));
  EXPECT_FALSE(auth.Allows(BasicHeader("Alice", "wonderland")));
  EXPECT_FALSE(auth.Allows(""));
  // A remembered success is for that user and password only.
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "wonderland")));
  // alice's right password has just been accepted again, so a longer one that starts with it must
  // still miss the memory and fail its own check.
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "wonderland2")));
  EXPECT_FALSE(auth.Allows(BasicHeader("bob", "wonderland")));
}

// Successes are remembered for a while, keyed by user and password; failures never are.
TEST(BasicAuthTest, SuccessesAreRememberedForAWhileOnly) {
  int checks = 0;
  // The memory lasts 200ms and is bounded at 2 entries. The check is wrapped to count its calls,
  // which is how the test tells a remembered answer from a fresh one.
  BasicAuth::Options o{200ms, 2, [&](std::string_view pw, const std::string& hash) {
                         ++checks;
                         return BcryptMatches(pw, hash);
                       }};
  BasicAuth auth({{"alice", BcryptHash("pw")}, {"bob", BcryptHash("pw2")}}, o);
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw")));
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw")));
  // The header text differs here but decodes to the same user and password, so it must be answered
  // without another check.
  EXPECT_TRUE(auth.Allows("basic " + BasicHeader("alice", "pw").substr(6)));
  EXPECT_EQ(checks, 1) << "remembered";
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "px")));
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "px")));
  // One check for the first success plus two for the same wrong password sent twice makes 3.
  EXPECT_EQ(checks, 3) << "failures are checked each time";
  EXPECT_FALSE(auth.Allows(BasicHeader("mallory", "pw")));
  EXPECT_EQ(checks, 4) << "an unknown user costs a check too";
  EXPECT_FALSE(auth.Allows(BasicHeader("bob", "pw"))) << "alice's memory is not bob's";

  // At the bound, room is made: both still pass, through fresh checks where forgotten.
  EXPECT_TRUE(auth.Allows(BasicHeader("bob", "pw2")));
  // The count starts again so that only the next two calls matter. Between none and two checks are
  // accepted, as the test leaves open which entries were dropped to make room.
  checks = 0;
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw")));
  EXPECT_TRUE(auth.Allows(BasicHeader("bob", "pw2")));
  EXPECT_LE(checks, 2);

  // 250ms is longer than the 200ms memory, so entries made above have run out and alice costs
  // exactly one check again.
  std::this_thread::sleep_for(250ms);
  checks = 0;
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw")));
  EXPECT_EQ(checks, 1) << "forgotten after its time";
}

}  // namespace
}  // namespace server
