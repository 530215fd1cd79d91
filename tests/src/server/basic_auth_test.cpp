// Basic authentication: bcrypt checks through libcrypt, the Authorization header's parsing, and
// the short memory of checked credentials and the bounds on the checks that must run.
#include "server/basic_auth.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "rig/process.h"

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

// A password check that counts its calls and holds those of passwords beginning with "slow"
// until it is opened; it runs on the checker threads.
class Checker {
 public:
  BasicAuth::Check Fn() {
    return [this](std::string_view pw, const std::string& hash) {
      {
        std::unique_lock lock(mu_);
        ++calls_;
        if (pw.starts_with("slow")) {
          ++holding_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return open_; });
          --holding_;
        }
      }
      return BcryptMatches(pw, hash);
    };
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, holding_ = 0;
  bool open_ = false;
};

// Outcomes are remembered for a while, keyed by user and password: a repeated password, good or
// wrong, costs one check.
TEST(BasicAuthTest, OutcomesAreRememberedForAWhileOnly) {
  Checker checker;
  BasicAuth::Options o;
  o.check = checker.Fn();
  BasicAuth auth({{"alice", BcryptHash("pw")}, {"bob", BcryptHash("pw2")}}, o);
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  } cases[] = {
      {"good", BasicHeader("alice", "pw"), true},
      {"wrong password", BasicHeader("alice", "px"), false},
      {"another user's password", BasicHeader("bob", "pw"), false},
      {"unknown user", BasicHeader("mallory", "pw"), false},
      {"the other good one", BasicHeader("bob", "pw2"), true},
      {"user and password split elsewhere", BasicHeader("alicep", "w"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = checker.Calls();
    EXPECT_EQ(auth.Allows(c.header), c.ok);
    EXPECT_EQ(checker.Calls(), before + 1) << "checked the first time";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(auth.Allows(c.header, "127.0.0.2"), c.ok);
    EXPECT_EQ(auth.Allows("basic " + c.header.substr(6)), c.ok) << "the same credentials";
    EXPECT_EQ(checker.Calls(), before + 1) << "remembered";
  }
  EXPECT_TRUE(auth.AllowsCredentials("alice", "pw"));
  EXPECT_FALSE(auth.AllowsCredentials("alice", "px"));
  EXPECT_EQ(checker.Calls(), 6);
}

TEST(BasicAuthTest, RememberedOutcomesExpireAndAreBounded) {
  Checker checker;
  BasicAuth::Options o;
  o.remember = 100ms;
  o.max_remembered = 2;
  o.max_failures_remembered = 3;
  o.check = checker.Fn();
  BasicAuth auth({{"alice", BcryptHash("pw")}, {"bob", BcryptHash("pw2")}}, o);
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw")));
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "wrong")));
  ASSERT_EQ(checker.Calls(), 2);
  // Both are forgotten once their time is up: each costs a check again.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        const int before = checker.Calls();
        return auth.Allows(BasicHeader("alice", "pw")) && checker.Calls() == before + 1;
      },
      30s));
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        const int before = checker.Calls();
        return !auth.Allows(BasicHeader("alice", "wrong")) && checker.Calls() == before + 1;
      },
      30s));

  // Endless distinct wrong passwords push out only the oldest failures, never a success.
  o.remember = std::chrono::hours(1);
  Checker counted;
  o.check = counted.Fn();
  BasicAuth bounded({{"alice", BcryptHash("pw")}, {"bob", BcryptHash("pw2")}}, o);
  EXPECT_TRUE(bounded.Allows(BasicHeader("alice", "pw")));
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(bounded.Allows(BasicHeader("alice", "wrong" + std::to_string(i))));
  }
  EXPECT_EQ(counted.Calls(), 51);
  for (int i = 47; i < 50; ++i) {
    EXPECT_FALSE(bounded.Allows(BasicHeader("alice", "wrong" + std::to_string(i))));
  }
  EXPECT_TRUE(bounded.Allows(BasicHeader("alice", "pw")));
  EXPECT_EQ(counted.Calls(), 51) << "the latest failures and the success still held";
  EXPECT_FALSE(bounded.Allows(BasicHeader("alice", "wrong46")));
  EXPECT_EQ(counted.Calls(), 52) << "an older failure was pushed out";
  // Successes have their own bound: the third pushes out the first.
  EXPECT_TRUE(bounded.Allows(BasicHeader("bob", "pw2")));
  EXPECT_TRUE(bounded.Allows(BasicHeader("alice", "pw")));
  EXPECT_EQ(counted.Calls(), 53);
}

// Checks that must run are bounded in all and per address; a check that gets no place in time
// is refused unchecked (and not remembered); remembered credentials pass however busy the
// checks are.
TEST(BasicAuthTest, ChecksAreBoundedAndRememberedCredentialsNeverWait) {
  Checker checker;
  BasicAuth::Options o;
  o.slots = {.total = 3, .per_address = 2, .wait = 50ms};
  o.check = checker.Fn();
  BasicAuth auth({{"alice", BcryptHash("pw")}}, o);
  ASSERT_TRUE(auth.Allows(BasicHeader("alice", "pw"), "127.0.0.9"));
  ASSERT_FALSE(auth.Allows(BasicHeader("alice", "known-wrong"), "127.0.0.9"));

  auto attempt = [&](std::string password, std::string address) {
    return std::async(std::launch::async, [&auth, password, address] {
      return auth.Allows(BasicHeader("alice", password), address);
    });
  };
  auto a1 = attempt("slow-a1", "127.0.0.2");
  auto a2 = attempt("slow-a2", "127.0.0.2");
  ASSERT_TRUE(checker.WaitHolding(2));
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "a3"), "127.0.0.2")) << "two per address";
  auto b1 = attempt("slow-b1", "127.0.0.3");
  ASSERT_TRUE(checker.WaitHolding(3));
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "c1"), "127.0.0.4")) << "three in all";
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "u1"))) << "an unknown address counts in all";
  EXPECT_EQ(checker.Calls(), 5) << "the refused were never checked";

  for (const char* address : {"127.0.0.2", "127.0.0.9", ""}) {
    EXPECT_TRUE(auth.Allows(BasicHeader("alice", "pw"), address)) << address;
    EXPECT_FALSE(auth.Allows(BasicHeader("alice", "known-wrong"), address)) << address;
  }
  EXPECT_EQ(checker.Calls(), 5);

  // The held checks gave up their requests at the deadline.
  EXPECT_FALSE(a1.get());
  EXPECT_FALSE(a2.get());
  EXPECT_FALSE(b1.get());
  checker.Open();
  // a3 was refused unchecked, so not remembered: once places are free it is checked.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        const int before = checker.Calls();
        EXPECT_FALSE(auth.Allows(BasicHeader("alice", "a3"), "127.0.0.2"));
        return checker.Calls() == before + 1;
      },
      30s));
}

// A check whose request gave up waiting still runs to its end, and its outcome is learnt.
TEST(BasicAuthTest, AGivenUpCheckIsStillLearnt) {
  Checker checker;
  BasicAuth::Options o;
  o.slots = {.total = 1, .per_address = 1, .wait = 50ms};
  o.check = checker.Fn();
  BasicAuth auth({{"alice", BcryptHash("slow-pw")}}, o);
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "slow-pw"), "127.0.0.2")) << "not in time";
  EXPECT_FALSE(auth.Allows(BasicHeader("alice", "slow-wrong"), "127.0.0.3")) << "no place";
  ASSERT_TRUE(checker.WaitHolding(1));
  checker.Open();
  // Once another check had the only place, the first one has ended and told what it learnt.
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        const int before = checker.Calls();
        EXPECT_FALSE(auth.Allows(BasicHeader("alice", "other-wrong"), "127.0.0.3"));
        return checker.Calls() == before + 1;
      },
      30s));
  const int calls = checker.Calls();
  EXPECT_TRUE(auth.Allows(BasicHeader("alice", "slow-pw"), "127.0.0.4"));
  EXPECT_EQ(checker.Calls(), calls);
}

}  // namespace
}  // namespace server
