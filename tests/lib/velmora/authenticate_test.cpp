// Password methods driven through a real log-in against the scripted fake server, every reply
// checked byte for byte.
#include "velmora/authenticate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth_vectors.h"
#include "fake_server.h"
#include "velmora/conn.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using namespace vtest;

// One scripted log-in: what the server sends, what the client must answer and how the attempt must
// end. The strings are whole messages with type and length, so they can be compared and joined as
// they are.
struct LoginCase {
  const char* name;
  std::string request;         // the 'R' message the server sends after the start-up message
  std::string password;        // of the client
  std::string want_reply;      // every byte of the expected PasswordMessage; empty: none expected
  std::string after;           // what the server sends after the reply (default: LoginDone)
  std::string want_error;      // empty: the log-in must succeed; else the exact error text
  std::string want_code = "";  // expected error code
};

// Plays one case. The script waits for the start-up message, sends the request, records the next
// message from the client and answers it, while the client logs in over the other end of the
// stream. The checks come after both sides have finished.
void RunLoginCase(const LoginCase& c) {
  SCOPED_TRACE(c.name);
  // These two are filled in by the script through references, so they are declared before the fake
  // server and outlive it.
  std::optional<FrontMsg> reply;
  bool got_reply = false;
  FakeConn fake([&](ServerSide& s) {
    if (!s.ReadStartup()) return;
    s.Send(c.request);
    reply = s.Read();
    got_reply = reply.has_value();
    if (got_reply) s.Send(c.after.empty() ? LoginDone() : c.after);
    // Keep the socket open until the client is done, so that its result is its own.
    s.WaitClosed();
  });
  velmora::LoginParams p;
  p.user = "alice";
  p.password = c.password;
  auto conn = velmora::Conn::LogIn(fake.TakeStream(), p);
  // Closing comes before Join because the script ends by waiting for the client to go. With the
  // connection still open, Join would have nothing to end its wait.
  if (conn.ok()) (*conn)->Close();
  // Join also makes the script's writes to reply and got_reply visible here; reading them earlier
  // would race with it.
  fake.Join();
  if (c.want_error.empty()) {
    ASSERT_TRUE(conn.ok()) << conn.error().message;
  } else {
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message, c.want_error);
    // Rows that leave want_code out expect an empty code, which sets errors raised by the client
    // itself apart from those the server reports.
    EXPECT_EQ(velmora::SqlState(conn.error()), c.want_code);
  }
  if (c.want_reply.empty()) {
    // Nothing but, at most, the Terminate of a successful log-in.
    if (got_reply) {
      EXPECT_EQ(reply->type, 'X') << "unexpected reply " << reply->raw;
    }
  } else {
    ASSERT_TRUE(got_reply);
    EXPECT_EQ(reply->raw, c.want_reply);
  }
}

// Builds a request body of 80 bytes: 4 for the stored method, 64 for the random code, 8 fixed
// characters and 4 for the iteration count. The order matters, as the fields carry no names or
// lengths.
std::string ProofRequest(int32_t code, int32_t method, const std::string& random_code,
                         int32_t iterations = 2048) {
  return Auth(code, I32(method) + random_code + "0a1b2c3d" + I32(iterations));
}

// The first two proof rows differ only in the stored method, 0 or 2, and must give the same proof.
TEST(AuthLogin, EveryMethodRepliesByteForByte) {
  const std::string pw = "Velmora@123";
  const std::string md5 = "md562cf158bbb807b82cb8157fe16a7bb26";  // alice, pw, de ad be ef
  // Two replies are spelled out because their framing is not the plain one that Msg builds. The
  // length counts itself: 4 + 2 + 35 + 2 = 43 for the stored md5 row, with a 16-bit number before
  // the text and two NULs after it, and 4 + 4 + 35 + 1 = 44 for md5 over sha256, with a 32-bit
  // number and one NUL.
  const LoginCase cases[] = {
      {"trust", LoginDone(), pw, "", "", ""},
      {"cleartext", Auth(3), pw, Msg('p', pw + '\0'), AuthOk() + Ready(), ""},
      {"md5", Auth(5, "\xde\xad\xbe\xef"), pw, Msg('p', md5 + '\0'), AuthOk() + Ready(), ""},
      {"sha256 family, stored plain", ProofRequest(10, 0, RandomCode()), pw,
       Msg('p', kProofSha256 + '\0'), AuthOk() + Ready(), ""},
      {"sha256 family, stored sha256", ProofRequest(10, 2, RandomCode()), pw,
       Msg('p', kProofSha256 + '\0'), AuthOk() + Ready(), ""},
      {"sha256 family, stored md5", Auth(10, I32(1) + "\xde\xad\xbe\xef"), pw,
       std::string("p") + I32(43) + I16(40) + md5 + std::string(2, '\0'), AuthOk() + Ready(), ""},
      {"md5 over sha256", Auth(11, RandomCode() + kSalt), pw,
       std::string("p") + I32(44) + I32(40) + kMd5OverSha256 + std::string(1, '\0'),
       AuthOk() + Ready(), ""},
      {"sm3", ProofRequest(13, 3, RandomCode()), pw, Msg('p', kProofSm3 + '\0'), AuthOk() + Ready(),
       ""},
  };
  for (const auto& c : cases) RunLoginCase(c);
}

TEST(AuthLogin, RefusalsAndUnexpectedAnswers) {
  const std::string pw = "Velmora@123";
  const std::string md5 = "md562cf158bbb807b82cb8157fe16a7bb26";
  const std::string kerberos_prefix = "pq: kerberos error: no GSSAPI provider registered";
  // An empty fourth column means that the client must give up before it sends any password. The
  // last three rows do send one and fail on the server's next message instead. Only the server's
  // own error brings a code, 28P01.
  const LoginCase cases[] = {
      {"gssapi continuation", Auth(8), pw, "", "", "pq: GSSAPI protocol error"},
      {"code 1", Auth(1), pw, "", "", "pq: unknown authentication response: 1"},
      {"code 2", Auth(2), pw, "", "", "pq: unknown authentication response: 2"},
      {"code 9", Auth(9), pw, "", "", "pq: unknown authentication response: 9"},
      {"code 12", Auth(12), pw, "", "", "pq: unknown authentication response: 12"},
      {"code 14", Auth(14), pw, "", "", "pq: unknown authentication response: 14"},
      {"code 10 without a password", ProofRequest(10, 2, RandomCode()), "", "", "",
       "pq: The server requested password-based authentication, but no password was provided."},
      {"code 10 stored method 4", ProofRequest(10, 4, RandomCode()), pw, "", "",
       "pq: The  password-stored method is not supported ,must be plain, md5 or sha256."},
      {"code 13 stored method 2", ProofRequest(13, 2, RandomCode()), pw, "", "",
       "pq: The password-stored method is not supported ,must be sm3."},
      {"answer to the password is R with code 5", Auth(5, "\xde\xad\xbe\xef"), pw,
       Msg('p', md5 + '\0'), Auth(5, "abcd"), "pq: unexpected authentication response: 'R'"},
      {"answer to the password is ReadyForQuery", Auth(3), pw, Msg('p', pw + '\0'), Ready(),
       "pq: unexpected password response: 'Z'"},
      {"wrong password", Auth(3), pw, Msg('p', pw + '\0'),
       SimpleError("28P01", "password authentication failed for user \"alice\"", "FATAL"),
       "pq: password authentication failed for user \"alice\"", "28P01"},
  };
  for (const auto& c : cases) RunLoginCase(c);

  // Code 7 names the missing add-on after the fixed beginning.
  std::string err;
  {
    // This case stays out of RunLoginCase, which compares the whole error text, because only the
    // beginning of this message is fixed.
    FakeConn fake([&](ServerSide& s) {
      if (s.ReadStartup()) s.Send(Auth(7));
      s.WaitClosed();
    });
    auto conn = velmora::Conn::LogIn(fake.TakeStream(), {});
    ASSERT_FALSE(conn.ok());
    err = conn.error().message;
  }
  EXPECT_EQ(err.rfind(kerberos_prefix, 0), 0u) << err;
  EXPECT_NE(err.find("("), std::string::npos) << err;
}

// Unlike code 10, which refuses to go on without a password, code 13 computes a proof from the
// empty one and leaves the refusal to the server.
TEST(AuthLogin, Sm3WithEmptyPasswordStillSendsAProof) {
  std::optional<FrontMsg> reply;
  FakeConn fake([&](ServerSide& s) {
    if (!s.ReadStartup()) return;
    s.Send(ProofRequest(13, 3, RandomCode()));
    reply = s.Read();
    // The script sends this whatever the proof was, so the code 28P01 below shows that the client
    // got as far as reading the answer to its password.
    s.Send(SimpleError("28P01", "nope", "FATAL"));
    s.WaitClosed();
  });
  auto conn = velmora::Conn::LogIn(fake.TakeStream(), {});
  fake.Join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(velmora::SqlState(conn.error()), "28P01");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->type, 'p');
  // 64 hexadecimal digits and the closing NUL. As an ASSERT it also guards back(), end() - 1 and
  // substr below, which need a body that is not empty.
  ASSERT_EQ(reply->body.size(), 65u);
  EXPECT_EQ(reply->body.back(), '\0');
  EXPECT_TRUE(std::all_of(reply->body.begin(), reply->body.end() - 1, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  })) << reply->body;
  // The proof for the empty password is not the proof for another one.
  EXPECT_NE(reply->body.substr(0, 64), kProofSm3);
}

TEST(AuthLogin, NonHexadecimalRandomCodeFailsWithoutReply) {
  std::string code = RandomCode();
  // Only the first character changes and the code keeps its 64 characters, so the length cannot be
  // what gets it refused.
  code[0] = 'x';
  LoginCase c{"non-hex code",
              ProofRequest(10, 2, code),
              "pw",
              "",
              "",
              "pq: malformed authentication request: random code is not hexadecimal"};
  RunLoginCase(c);
}

}  // namespace
