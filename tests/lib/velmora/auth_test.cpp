// Password methods: known answers of the reply computations.
#include "velmora/auth.h"

#include <gtest/gtest.h>

#include "auth_vectors.h"

namespace {

using namespace vtest;

TEST(AuthCompute, KnownAnswers) {
  using velmora::auth::ProofHash;
  // The row that uses this copy also has an upper-case token and expects kProofSha256 again, which
  // holds only if letter case makes no difference to the proof.
  std::string upper = RandomCode();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string code, token;
    ProofHash hash;
    std::string want;
  } cases[] = {
      {"sha256", RandomCode(), "0a1b2c3d", ProofHash::kSha256, kProofSha256},
      {"sm3", RandomCode(), "0a1b2c3d", ProofHash::kSm3, kProofSm3},
      {"upper-case hex reads the same", upper, "0A1B2C3D", ProofHash::kSha256, kProofSha256},
  };
  for (const auto& c : cases) {
    // The expected proofs belong to this password and 2048 iterations; changing either calls for
    // new vectors.
    auto got = velmora::auth::Proof("Velmora@123", c.code, c.token, 2048, c.hash);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto md5sha = velmora::auth::Md5OverSha256Reply("Velmora@123", RandomCode(), kSalt);
  ASSERT_TRUE(md5sha.ok());
  EXPECT_EQ(*md5sha, kMd5OverSha256);
  // Standard MD5 replies, computed independently.
  EXPECT_EQ(velmora::auth::Md5Reply("vx_md5", "md5-secret", kSalt),
            "md5f4a89db05ab0dac21cb760e563a52452");
  EXPECT_EQ(velmora::auth::Md5Reply("alice", "Velmora@123", "\xde\xad\xbe\xef"),
            "md562cf158bbb807b82cb8157fe16a7bb26");
}

TEST(AuthCompute, RefusesMalformedInput) {
  using velmora::auth::ProofHash;
  std::string bad_code = RandomCode();
  // Swaps one digit for a letter outside hexadecimal and keeps the length of 64, so the length
  // cannot be the reason for the refusal.
  bad_code[10] = 'g';
  // Each call spoils one input and leaves the others well formed: the random code, the last digit
  // of the token, then the iteration count.
  EXPECT_FALSE(velmora::auth::Proof("pw", bad_code, "0a1b2c3d", 2048, ProofHash::kSha256).ok());
  EXPECT_FALSE(velmora::auth::Proof("pw", RandomCode(), "0a1b2c3z", 2048, ProofHash::kSha256).ok());
  EXPECT_FALSE(velmora::auth::Proof("pw", RandomCode(), "0a1b2c3d", 0, ProofHash::kSm3).ok());
  EXPECT_FALSE(velmora::auth::Md5OverSha256Reply("pw", bad_code, kSalt).ok());
}

}  // namespace
