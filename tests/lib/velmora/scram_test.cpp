// SCRAM-SHA-256 on the client's side, piece by piece: base64, PBKDF2, SASLprep, the mechanism
// list of the SASL request, the tls-server-end-point data, and the messages, checked against the
// example exchange of RFC 7677.
#include "velmora/scram.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>

#include "test_certs.h"
#include "velmora/base64.h"
#include "velmora/channel_binding.h"
#include "velmora/pbkdf2.h"
#include "velmora/sasl_exchange.h"
#include "velmora/saslprep.h"

namespace {

using namespace std::chrono_literals;
using velmora::Key32;

// Checks both directions against the same pairs, then texts that a lenient decoder might let
// through.
TEST(Base64, EncodesAndDecodesStrictly) {
  // The rows step through the three lengths of the last group, so no, one and two padding
  // characters all occur. The last row needs its explicit length of 3, or the string would end
  // before the NUL byte; its text uses "/", one of the two characters outside letters and digits.
  const struct {
    std::string bytes, text;
  } known[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& k : known) {
    EXPECT_EQ(velmora::Base64Encode(k.bytes), k.text);
    auto back = velmora::Base64Decode(k.text);
    // A failed decode ends the test here, before the next line dereferences an empty result.
    ASSERT_TRUE(back) << k.text;
    EXPECT_EQ(*back, k.bytes);
  }
  // "Zh==" and "Zm9=" have proper padding but leave bits set that belong to no byte: "Zh==" would
  // give the same "f" as "Zg==". Refusing them leaves one text for each byte string. The rest are
  // short or misplaced padding, white space, data after the padding, and the "-" and "_" of the
  // URL alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zh==", "Zm9=", "=Zm9",
                          "Zg==Zg==", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(velmora::Base64Decode(bad)) << bad;
  }
}

// Reference value from OpenSSL, for comparison with the driver's own PBKDF2. The output is 32
// bytes, one SHA-256 block, like Key32.
std::string Pkcs5(std::string_view pw, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Counts 1 and 2 cover the first round alone and the first XOR of two rounds. The 100-byte
// password is longer than SHA-256's 64-byte block, so HMAC has to hash the key first, and the
// empty password gives a key of no bytes.
TEST(Pbkdf2, MatchesOpenSslAndStopsAtTheDeadline) {
  const struct {
    std::string password, salt;
    uint32_t iterations;
  } cases[] = {
      {"pencil", "salt", 1},
      {"pencil", "salt", 2},
      {"pencil",
       std::string("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16), 4096},
      {std::string(100, 'k'), "a longer salt than most", 1025},  // key longer than a block
      {"", "empty password", 3},
  };
  for (const auto& c : cases) {
    Key32 got;
    ASSERT_TRUE(velmora::Pbkdf2Sha256(c.password, c.salt, c.iterations, {}, got).ok());
    EXPECT_EQ(got.view(), Pkcs5(c.password, c.salt, static_cast<int>(c.iterations)))
        << c.iterations;
  }
  Key32 out;
  auto started = std::chrono::steady_clock::now();
  // Two billion rounds cannot finish in 200 ms, so this returns in time only if the derivation
  // looks at the deadline while it runs. The 3 s bound below leaves room for a slow machine, yet
  // is far less than the full count would take.
  auto st = velmora::Pbkdf2Sha256("pw", "salt", 2'000'000'000u, base::Deadline::After(200ms), out);
  ASSERT_FALSE(st.ok());
  // The kind of error matters as well as the failure: callers must be able to tell a spent
  // deadline from other errors.
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Preparation is all or nothing. U+2168 alone becomes "IX", but followed by a prohibited control
// character, or after a code point unassigned in Unicode 3.2, the whole password stays as given
// and the numeral is not converted. The bidi row mixes a Hebrew letter with a Latin one. Several
// literals are split because the letter after a hex escape would be read as another hex digit.
TEST(SaslPrep, NormalisesOrKeepsThePasswordAsGiven) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii", "pencil", "pencil"},
      {"ascii control character kept", "pen\x07cil", "pen\x07cil"},
      {"roman numeral nine is IX", "\xe2\x85\xa8", "IX"},
      {"soft hyphen mapped to nothing",
       "pen\xc2\xad"
       "cil",
       "pencil"},
      {"no-break space mapped to space",
       "pen\xc2\xa0"
       "cil",
       "pen cil"},
      {"invalid UTF-8 kept", "pen\xff\xfe", "pen\xff\xfe"},
      {"overlong form kept", "\xc0\xaf", "\xc0\xaf"},
      {"prohibited character keeps the whole password", "\xe2\x85\xa8\x07", "\xe2\x85\xa8\x07"},
      {"bidi fault keeps the password",
       "\xd7\x90"
       "a",
       "\xd7\x90"
       "a"},
      {"code point unassigned in Unicode 3.2 keeps the password", "\xf0\x9f\x98\x80\xe2\x85\xa8",
       "\xf0\x9f\x98\x80\xe2\x85\xa8"},
      {"already normal", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    velmora::SecretText out;
    // Reports no failure: when a password cannot be prepared, `out` holds the input bytes, and
    // that is what the rows with equal `in` and `want` check.
    velmora::PreparePassword(c.in, out);
    EXPECT_EQ(out.view(), c.want) << c.name;
  }
}

// The body of a code 10 request can be a list of names, each ended by NUL and the whole by an
// empty name, or a stored method that starts with a 4-byte integer. The stored methods here begin
// with a zero byte, which would be an empty first name, so they cannot pass as a list. An empty
// list counts as no list too.
TEST(SaslRequest, MechanismListOrStoredMethod) {
  using Names = std::vector<std::string_view>;
  // Built with a length, because adding the literal "\0" to a string appends nothing.
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string rest;
    // nullopt means that the bytes are not a well-formed mechanism list. One stray byte after the
    // closing empty name is enough for that.
    std::optional<Names> want;
  } cases[] = {
      {"one", "SCRAM-SHA-256" + nul + nul, Names{"SCRAM-SHA-256"}},
      {"two", "SCRAM-SHA-256-PLUS" + nul + "SCRAM-SHA-256" + nul + nul,
       Names{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}},
      {"stored method 2 with its fields", std::string("\0\0\0\2", 4) + std::string(76, 'a'),
       std::nullopt},
      {"stored method 0 alone", std::string("\0\0\0\0", 4), std::nullopt},
      {"no final empty name", "SCRAM-SHA-256" + nul, std::nullopt},
      {"bytes after the list", "SCRAM-SHA-256" + nul + nul + "x", std::nullopt},
      {"empty name inside", "A" + nul + nul + "B" + nul + nul, std::nullopt},
      {"empty list", nul, std::nullopt},
      {"nothing", "", std::nullopt},
      {"no NUL at all", "SCRAM-SHA-256", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = velmora::SaslMechanisms(c.rest);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The data is the digest of the whole DER certificate under the hash of its signature algorithm,
// with SHA-256 in place of MD5 and SHA-1. The SHA-384 and SHA-512 rows would catch a fixed
// SHA-256, and the SHA-1 and MD5 rows a missing replacement.
TEST(ChannelBindingData, DigestOfTheCertificateSignature) {
  const struct {
    const char* name;
    vtest::CertKey key;
    const EVP_MD* sign_md;
    const EVP_MD* want_md;  // null: no binding
  } cases[] = {
      {"ecdsa sha256", vtest::CertKey::kEcP256, EVP_sha256(), EVP_sha256()},
      {"ecdsa sha384", vtest::CertKey::kEcP256, EVP_sha384(), EVP_sha384()},
      {"ecdsa sha512", vtest::CertKey::kEcP256, EVP_sha512(), EVP_sha512()},
      {"ecdsa sha1 becomes sha256", vtest::CertKey::kEcP256, EVP_sha1(), EVP_sha256()},
      {"rsa sha256", vtest::CertKey::kRsa2048, EVP_sha256(), EVP_sha256()},
      {"rsa md5 becomes sha256", vtest::CertKey::kRsa2048, EVP_md5(), EVP_sha256()},
      {"ed25519 has none", vtest::CertKey::kEd25519, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = vtest::MakeSelfSigned(c.key, c.sign_md);
    ASSERT_TRUE(cert);
    auto got = velmora::TlsServerEndPoint(cert.get());
    // A null `want_md` expects an empty result, not an empty digest. Ed25519 names no separate
    // hash, so there is nothing to compute the data with.
    if (c.want_md == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, vtest::DerDigest(cert.get(), c.want_md));
    }
  }
  // A null certificate gives no binding data, so a caller may ask without checking for one first.
  EXPECT_FALSE(velmora::TlsServerEndPoint(nullptr));
}

// Names match exactly: another case, a trailing blank and the empty string are all refused, so a
// mistyped setting does not turn into a default.
TEST(ChannelBindingSetting, Names) {
  using velmora::ChannelBinding;
  EXPECT_EQ(velmora::ChannelBindingByName("disable"), ChannelBinding::kDisable);
  EXPECT_EQ(velmora::ChannelBindingByName("prefer"), ChannelBinding::kPrefer);
  EXPECT_EQ(velmora::ChannelBindingByName("require"), ChannelBinding::kRequire);
  for (const char* bad : {"", "Require", "allow", "on", "require "}) {
    EXPECT_FALSE(velmora::ChannelBindingByName(bad)) << bad;
  }
}

// The example of RFC 7677, section 3.
constexpr const char* kRfcNonce = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce starts with the 20 characters of kRfcNonce, which is what lets the client
// accept it.
constexpr const char* kRfcServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is base64 for "n,,", the gs2 header without binding data. The proof's 44 characters stand
// for 32 bytes.
constexpr const char* kRfcClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kRfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Makes the callback through which the client obtains the salted password, so the client never
// holds the password itself. The password is captured by value, because the callback outlives this
// call.
velmora::scram::Client::Salted Derive(std::string password, int* calls = nullptr) {
  return [password, calls](std::string_view salt, uint32_t iterations, Key32& out) {
    if (calls) ++*calls;
    return velmora::Pbkdf2Sha256(password, salt, iterations, {}, out);
  };
}

// With nonce and user fixed, both client messages can be compared byte for byte. The calls follow
// the order of a log-in: ClientFinal works out the signature that CheckServerFinal compares with.
TEST(ScramClient, ExampleExchangeOfRfc7677) {
  velmora::scram::Client c("n,,", "", kRfcNonce, "user");
  EXPECT_EQ(c.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_message = c.ClientFinal(kRfcServerFirst, 10'000'000, Derive("pencil"));
  ASSERT_TRUE(final_message.ok()) << final_message.error().message;
  EXPECT_EQ(*final_message, kRfcClientFinal);
  EXPECT_TRUE(c.CheckServerFinal(kRfcServerFinal).ok());
  // An attribute after the signature is allowed. The second check on the same client also shows
  // that the first one used nothing up.
  EXPECT_TRUE(c.CheckServerFinal(std::string(kRfcServerFinal) + ",x=extension").ok());
}

// Without a user argument the message carries "n=" and nothing after it. The c= attribute is
// base64 of the gs2 header followed by the binding data, so "y,," gives "eSws" and the bound row
// covers header and 32 bytes together.
TEST(ScramClient, LogInMessagesCarryNoUserAndTheirBinding) {
  const struct {
    const char* gs2;
    std::string binding;
    std::string want_c;
  } cases[] = {
      {"n,,", "", "c=biws"},
      {"y,,", "", "c=eSws"},
      {"p=tls-server-end-point,,", std::string(32, '\x01'),
       "c=" + velmora::Base64Encode("p=tls-server-end-point,," + std::string(32, '\x01'))},
  };
  for (const auto& k : cases) {
    velmora::scram::Client c(k.gs2, k.binding, "abc");
    EXPECT_EQ(c.ClientFirst(), std::string(k.gs2) + "n=,r=abc");
    // "c2FsdA==" is "salt". One iteration stays under the limit of 10 given here and keeps the
    // rows quick.
    auto f = c.ClientFinal("r=abcdef,s=c2FsdA==,i=1", 10, Derive("pw"));
    ASSERT_TRUE(f.ok()) << f.error().message;
    // Base64 has no comma, so the first one ends the c= attribute.
    EXPECT_EQ(f->substr(0, f->find(',')), k.want_c);
    // Ten characters: three for ",r=", six for the nonce and the comma after it. The client must
    // return the server's longer "abcdef", not its own "abc".
    EXPECT_EQ(f->substr(f->find(','), 10), ",r=abcdef,");
  }
}

// Two draws must differ, and each must be 24 base64 characters that decode to kNonceBytes bytes.
TEST(ScramClient, NoncesAreFreshAndPrintable) {
  auto a = velmora::scram::MakeNonce();
  auto b = velmora::scram::MakeNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(velmora::Base64Decode(*a)->size(), velmora::scram::kNonceBytes);
  // A comma would end the r= attribute early, and blanks and control characters are not allowed in
  // a nonce.
  for (char ch : *a) EXPECT_TRUE(ch > 0x20 && ch < 0x7f && ch != ',') << ch;
}

// Calls the parser directly, with "abc" as the client's nonce and a limit of 10,000,000. The limit
// is inclusive: that count passes and 10,000,001 does not. Thirty nines must be refused as no
// number rather than wrap round to a small one. "c2Fs" is complete base64 by itself, so a message
// cut there fails for the missing count, not for its salt.
TEST(ScramClient, ServerFirstRefusals) {
  const std::string prefix = "pq: invalid SCRAM server-first message: ";
  const struct {
    const char* name;
    std::string message;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", "r=abcXYZ,s=c2FsdA==,i=4096", ""},
      {"with an extension", "r=abcXYZ,s=c2FsdA==,i=4096,z=more", ""},
      {"mandatory extension", "m=x,r=abcXYZ,s=c2FsdA==,i=4096",
       prefix + "mandatory extension not supported"},
      {"empty", "", prefix + "nonce missing"},
      {"nonce not first", "s=c2FsdA==,r=abcXYZ,i=4096", prefix + "nonce missing"},
      {"nonce only ours", "r=abc,s=c2FsdA==,i=4096",
       prefix + "server nonce does not extend the client nonce"},
      {"foreign nonce", "r=xyzabc,s=c2FsdA==,i=4096",
       prefix + "server nonce does not extend the client nonce"},
      {"shorter nonce", "r=ab,s=c2FsdA==,i=4096",
       prefix + "server nonce does not extend the client nonce"},
      {"nonce with a blank", "r=abc X,s=c2FsdA==,i=4096",
       prefix + "nonce holds a character that is not printable"},
      {"truncated after the nonce", "r=abcXYZ", prefix + "salt missing"},
      {"truncated inside the salt", "r=abcXYZ,s=c2Fs", prefix + "iteration count missing"},
      {"salt not base64", "r=abcXYZ,s=c2F*dA==,i=4096", prefix + "salt is not valid base64"},
      {"empty salt", "r=abcXYZ,s=,i=4096", prefix + "salt is not valid base64"},
      {"iteration count 0", "r=abcXYZ,s=c2FsdA==,i=0", prefix + "iteration count 0 out of range"},
      {"iteration count 2^31-1", "r=abcXYZ,s=c2FsdA==,i=2147483647",
       prefix + "iteration count 2147483647 out of range"},
      {"iteration count above the limit", "r=abcXYZ,s=c2FsdA==,i=10000001",
       prefix + "iteration count 10000001 out of range"},
      {"iteration count at the limit", "r=abcXYZ,s=c2FsdA==,i=10000000", ""},
      {"iteration count of 30 digits", "r=abcXYZ,s=c2FsdA==,i=" + std::string(30, '9'),
       prefix + "iteration count is not a number"},
      {"negative iteration count", "r=abcXYZ,s=c2FsdA==,i=-1",
       prefix + "iteration count is not a number"},
      {"empty iteration count",
       "r=abcXYZ,s=c2FsdA==,i=", prefix + "iteration count is not a number"},
      {"garbage after the count", "r=abcXYZ,s=c2FsdA==,i=1,??",
       prefix + "malformed attribute after the iteration count"},
  };
  for (const auto& c : cases) {
    auto got = velmora::scram::ParseServerFirst(c.message, "abc", 10'000'000);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    } else {
      // Asserted before error() is read, as an accepted message has none.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

// Covers the answers that a client must refuse after it has sent its proof: a wrong, short or
// unreadable signature, the server's own error, and stray text after a good signature.
TEST(ScramClient, ServerFinalRefusals) {
  const std::string prefix = "pq: invalid SCRAM server-final message: ";
  std::string good = kRfcServerFinal;
  std::string flipped = good;
  // Index 2 follows "v=". The example has '6' there, so it becomes 'A': still valid base64 of the
  // right length, but another signature.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string message;
    std::string want;
  } cases[] = {
      {"good", good, ""},
      {"another signature", flipped, "pq: SCRAM server signature does not match"},
      {"server error", "e=invalid-proof",
       "pq: SCRAM server-final message reports an error: invalid-proof"},
      {"empty", "", prefix + "server signature missing"},
      {"signature not base64", "v=***", prefix + "server signature is not valid base64"},
      {"short signature", "v=c2FsdA==", prefix + "server signature has the wrong length"},
      {"garbage after", good + ",,", prefix + "malformed attribute after the signature"},
  };
  for (const auto& c : cases) {
    // Each row gets a client of its own that has gone through ClientFinal, because only then is
    // there a signature to compare with. The derivation is repeated for each row.
    velmora::scram::Client client("n,,", "", kRfcNonce, "user");
    ASSERT_TRUE(client.ClientFinal(kRfcServerFirst, 10'000'000, Derive("pencil")).ok());
    auto st = client.CheckServerFinal(c.message);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
    }
  }
  // Before a client-final message there is no signature to match.
  velmora::scram::Client fresh("n,,", "", kRfcNonce, "user");
  // The message is the right one for this exchange, yet it must fail: the client has not yet
  // worked out what to expect.
  EXPECT_FALSE(fresh.CheckServerFinal(good).ok());
}

}  // namespace
