// The salted passwords kept between log-ins: a repeated (password, salt, iterations) costs no
// second derivation, anything changed is derived anew, the least recently used entry goes first.
#include "velmora/salted_password_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velmora/pbkdf2.h"

namespace {

using velmora::Key32;
using velmora::SaltedPasswordCache;

struct Counting {
  std::atomic<int> calls{0};
  // Derives for real, so a wrong entry handed out would show as a different key.
  SaltedPasswordCache::Derive For(std::string password, std::string salt, uint32_t iterations) {
    return [this, password, salt, iterations](Key32& out) {
      ++calls;
      return velmora::Pbkdf2Sha256(password, salt, iterations, {}, out);
    };
  }
};

Key32 Direct(const std::string& pw, const std::string& salt, uint32_t iterations) {
  Key32 k;
  EXPECT_TRUE(velmora::Pbkdf2Sha256(pw, salt, iterations, {}, k).ok());
  return k;
}

TEST(SaltedPasswordCache, DerivesOncePerPasswordSaltAndCount) {
  SaltedPasswordCache cache(4);
  Counting count;
  const struct {
    const char* name;
    std::string password, salt;
    uint32_t iterations;
    int calls_after;  // derivations so far, this lookup included
  } steps[] = {
      {"first log-in", "pw", "salt", 16, 1},
      {"same again", "pw", "salt", 16, 1},
      {"changed password", "pw2", "salt", 16, 2},
      {"the old password still kept", "pw", "salt", 16, 2},
      {"new salt", "pw", "salt2", 16, 3},
      {"new iteration count", "pw", "salt", 17, 4},
      {"lengths keep the parts apart", "pws", "alt", 16, 5},
  };
  for (const auto& s : steps) {
    Key32 out;
    ASSERT_TRUE(
        cache
            .Get(s.password, s.salt, s.iterations, count.For(s.password, s.salt, s.iterations), out)
            .ok());
    EXPECT_EQ(count.calls.load(), s.calls_after) << s.name;
    EXPECT_EQ(out.view(), Direct(s.password, s.salt, s.iterations).view()) << s.name;
  }
  EXPECT_EQ(cache.size(), 4u);
}

TEST(SaltedPasswordCache, DropsTheLeastRecentlyUsedAndKeepsFailuresOut) {
  SaltedPasswordCache cache(2);
  Counting count;
  auto get = [&](const std::string& pw) {
    Key32 out;
    EXPECT_TRUE(cache.Get(pw, "s", 2, count.For(pw, "s", 2), out).ok());
  };
  get("a");
  get("b");
  get("a");  // a is now the most recent
  get("c");  // drops b
  EXPECT_EQ(count.calls.load(), 3);
  get("a");
  EXPECT_EQ(count.calls.load(), 3);
  get("b");
  EXPECT_EQ(count.calls.load(), 4);

  Key32 out;
  auto failing = [](Key32&) -> base::Status { return base::DeadlineExceeded(); };
  EXPECT_FALSE(cache.Get("d", "s", 2, failing, out).ok());
  int before = count.calls.load();
  get("d");
  EXPECT_EQ(count.calls.load(), before + 1) << "a failed derivation was kept";

  SaltedPasswordCache none(0);
  Counting nothing_kept;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(none.Get("a", "s", 2, nothing_kept.For("a", "s", 2), out).ok());
  }
  EXPECT_EQ(nothing_kept.calls.load(), 3);
  EXPECT_EQ(none.size(), 0u);
}

TEST(SaltedPasswordCache, SharedByThreads) {
  SaltedPasswordCache cache(4);
  Counting count;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string pw = "pw" + std::to_string((t + i) % 3);
        Key32 out;
        if (!cache.Get(pw, "salt", 8, count.For(pw, "salt", 8), out).ok() ||
            out.view() != Direct(pw, "salt", 8).view()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Three passwords: each derived at least once, and a few times at most when threads met.
  EXPECT_GE(count.calls.load(), 3);
  EXPECT_LE(count.calls.load(), 3 * 8);
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
