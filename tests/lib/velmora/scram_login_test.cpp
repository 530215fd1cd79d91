// SCRAM-SHA-256 log-ins against the scripted fake server, for what no real server shows: a
// wrong server signature, a nonce that is not ours, iteration counts out of range, truncated or
// out-of-order messages, the server's own error, channel binding over a stream that presents a
// certificate, and servers that fall silent. Each case ends within its deadline.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>

#include "fake_server.h"
#include "scram_server.h"
#include "test_certs.h"
#include "velmora/conn.h"
#include "velmora/salted_password_cache.h"

namespace {

using namespace vtest;
using namespace std::chrono_literals;
using velmora::ChannelBinding;
using Clock = std::chrono::steady_clock;

// Set on the stream before the log-in starts, as LogIn itself is given no deadline. The rows where
// the server falls silent, and the one with two billion iterations, run this time out in full; the
// others should end well before it.
constexpr auto kDeadline = 1500ms;
// Upper limit for the measured time of LogIn. It leaves 2.5 s above kDeadline, so a late wake-up
// passes while a log-in that ignores its deadline fails.
constexpr auto kBound = 4s;  // shared, noisy machines

// The offers a row can make. Order matters in kBoth only as the order on the wire: which name the
// client takes depends on TLS, the certificate and the channel binding setting.
const std::vector<std::string> kScram{"SCRAM-SHA-256"};
const std::vector<std::string> kBoth{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"};
const std::vector<std::string> kPlusOnly{"SCRAM-SHA-256-PLUS"};

// What the stream tells the driver about its transport. kEcdsaSha384 comes with a certificate that
// yields tls-server-end-point data, kEd25519 with one that yields none.
enum class Tls { kNone, kEcdsaSha384, kEd25519 };

// One log-in and its expected outcome. Rows name just the fields that differ from the defaults,
// and since designated initializers must follow declaration order, moving a field here breaks the
// rows that set it. With all defaults the log-in is a good one over plain TCP.
struct Case {
  const char* name = "";
  // A row that sets this never reaches the verifier: the server sends the request and then waits
  // for the client to hang up, so `first` and `after` have no effect in it.
  std::string request = {};  // the first 'R' message; empty: a SASL request offering `mechanisms`
  std::vector<std::string> mechanisms = kScram;
  Tls tls = Tls::kNone;
  ChannelBinding binding = ChannelBinding::kPrefer;
  std::string password = "pencil";
  // The client's own ceiling for the count the server asks for. Only the row that must spend its
  // deadline in the key derivation raises it.
  int32_t max_iterations = 10'000'000;
  // Goes into the verifier, which puts it in the good server-first message and uses it for its own
  // PBKDF2 run, so both sides agree.
  int iterations = 4096;
  // What the server sends after the client-first message, from what it saw; default the good
  // server-first message. Returning "" makes the server fall silent.
  std::function<std::string(const ScramSeen&)> first = {};
  // What it sends after a good client-final message; default SASL final, then the log-in's end.
  std::function<std::string(const ScramSeen&)> after = {};
  // Compared with the whole error message, not a part of it, so a change of wording in the driver
  // shows up here.
  std::string want_error = {};      // empty: the log-in succeeds
  std::string want_mechanism = {};  // checked when not empty
  std::string want_gs2 = {};
  bool want_bound = false;
};

// Takes the raw signature bytes and encodes them itself. Callers pass 32 bytes, the size of an
// HMAC-SHA-256, so that the length is right and only the value is wrong.
std::string FinalWithSignature(const std::string& sig) {
  return Auth(12, "v=" + B64(sig));
}

// Plays one row: a scripted server on one end, Conn::LogIn on the other. The script writes `seen`
// and the flags through references to locals of this function, so they are read only after Join. A
// failed ASSERT returns from this function alone, and the remaining rows still run.
void RunCase(const Case& c, const std::shared_ptr<X509>& ecdsa, const std::shared_ptr<X509>& ed) {
  SCOPED_TRACE(c.name);
  std::shared_ptr<X509> cert = c.tls == Tls::kEcdsaSha384 ? ecdsa
                               : c.tls == Tls::kEd25519   ? ed
                                                          : nullptr;
  ScramVerifier verifier;
  verifier.iterations = c.iterations;
  // The certificate is signed with SHA-384, and tls-server-end-point data is the certificate's
  // digest under the hash of its signature. For the Ed25519 certificate the expected data stays
  // empty, as no binding may be made with it.
  if (cert && c.tls == Tls::kEcdsaSha384) verifier.binding = DerDigest(cert.get(), EVP_sha384());
  ScramSeen seen;
  bool got_initial = false, got_final = false;
  FakeConn fake([&](ServerSide& s) {
    if (!s.ReadStartup()) return;
    s.Send(c.request.empty() ? SaslRequest(c.mechanisms) : c.request);
    // For requests other than the offered SASL list there is nothing more to script: the client is
    // expected to refuse at once, and the server waits for it to close.
    if (!c.request.empty()) {
      s.WaitClosed();
      return;
    }
    // Must come before `first` is called: it fills in the nonces and the good server-first message
    // from which the rows build their altered ones.
    got_initial = verifier.ReadInitial(s, seen);
    if (!got_initial) return;
    std::string first = c.first ? c.first(seen) : Auth(11, seen.server_first);
    // An empty string means silence. The server keeps waiting for the client to close and sends
    // nothing, so it is the client's deadline that ends the log-in.
    if (first.empty()) {
      s.WaitClosed(10000);
      return;
    }
    s.Send(first);
    got_final = verifier.ReadFinal(s, seen);
    if (!got_final) return;
    // Answers a bad proof with an error message, as the row with the password "pencil2" needs: the
    // verifier holds "pencil", so the recovered key does not hash to the stored key. `after` is
    // reached only with a good proof.
    if (!seen.proof_ok) {
      s.Send(SimpleError("28P01", "password authentication failed for user \"alice\"", "FATAL"));
    } else {
      // By default the SASL final message and the end of the log-in go out in a single Send, so
      // the client has to take them apart itself.
      std::string after = c.after ? c.after(seen) : Auth(12, seen.server_final) + LoginDone();
      if (after.empty()) {
        s.WaitClosed(10000);
        return;
      }
      s.Send(after);
    }
    s.WaitClosed();
  });
  // No handshake is scripted. The stream is handed the TLS flag and the certificate, which is all
  // that these rows vary about the transport.
  auto stream = std::make_unique<FdStream>(fake.TakeFd(), c.tls != Tls::kNone, cert);
  stream->SetDeadline(base::Deadline::After(kDeadline));
  // New for each row, so that nothing kept from an earlier log-in with the same password and salt
  // can stand in for the work of this one. The parameters hold only its address, so it has to
  // outlive LogIn.
  velmora::SaltedPasswordCache cache;
  velmora::LoginParams p;
  p.user = "alice";
  p.password = c.password;
  p.channel_binding = c.binding;
  p.max_iterations = c.max_iterations;
  p.salted_passwords = &cache;
  const auto t0 = Clock::now();
  auto conn = velmora::Conn::LogIn(std::move(stream), p);
  const auto took = Clock::now() - t0;
  // Read while the connection is still open, since the next line closes it. The ok() test comes
  // first because a refused log-in has no connection to ask.
  bool bound = conn.ok() && (*conn)->channel_bound();
  if (conn.ok()) (*conn)->Close();
  // Close has to come before this: after a good log-in the script sits in WaitClosed until the
  // client hangs up. From here on `seen` no longer changes.
  fake.Join();
  EXPECT_LT(took, kBound);
  // Success takes more than the client's word: the server's side must have found the proof and the
  // c= attribute right as well. The binding is checked for unbound log-ins too, where c= must hold
  // just the gs2 header.
  if (c.want_error.empty()) {
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_TRUE(seen.proof_ok);
    EXPECT_TRUE(seen.binding_ok);
  } else {
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message, c.want_error);
  }
  // Applies to refused log-ins as well, where `bound` is false because there is no connection.
  EXPECT_EQ(bound, c.want_bound);
  if (!c.want_mechanism.empty()) {
    EXPECT_EQ(seen.mechanism, c.want_mechanism);
  }
  if (!c.want_gs2.empty()) {
    EXPECT_EQ(seen.gs2, c.want_gs2);
  }
  // Some rows end before the client sends anything, and `first_bare` is empty then.
  if (got_initial) {
    // The SCRAM user name is left empty although the log-in is for "alice". The nonce needs at
    // least 24 characters, which is what 18 random bytes take in base64.
    EXPECT_TRUE(seen.first_bare.starts_with("n=,r=")) << seen.first_bare;
    EXPECT_GE(seen.client_nonce.size(), 24u);
  }
}

// Makes the two certificates once for the suite, as they do not change between rows, and passes
// them to RunCase for each row.
class ScramLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SHA-384 rather than SHA-256, so that a driver which always hashed with SHA-256 would send
    // the wrong binding data and fail the bound rows.
    ecdsa_ = MakeSelfSigned(CertKey::kEcP256, EVP_sha384());
    // Ed25519 signs without a separate digest, hence the null pointer.
    ed_ = MakeSelfSigned(CertKey::kEd25519, nullptr);
  }
  static void TearDownTestSuite() {
    ecdsa_.reset();
    ed_.reset();
  }
  static void RunAll(const std::vector<Case>& cases) {
    // Stops before the first row if a certificate could not be made. Otherwise a TLS row would run
    // without one and fail for a misleading reason.
    ASSERT_TRUE(ecdsa_ && ed_);
    for (const auto& c : cases) RunCase(c, ecdsa_, ed_);
  }
  static std::shared_ptr<X509> ecdsa_, ed_;
};
std::shared_ptr<X509> ScramLogin::ecdsa_, ScramLogin::ed_;

// The gs2 header tells the server what the client made of the offer. It is "p=" when bound, "y"
// when the client could bind but saw no PLUS, and "n" when it cannot or will not. The Ed25519 row
// must say "n" and not "y", because the server did offer PLUS. In the last row the verifier still
// expects "pencil", so the proof holds only if the client drops U+00AD. Its literal is split
// because the "c" of "cil" would otherwise be read as part of the hex escape.
TEST_F(ScramLogin, MechanismAndBindingChosenByOfferAndSetting) {
  RunAll({
      {.name = "plain TCP", .want_mechanism = "SCRAM-SHA-256", .want_gs2 = "n,,"},
      {.name = "plain TCP, PLUS offered too",
       .mechanisms = kBoth,
       .want_mechanism = "SCRAM-SHA-256",
       .want_gs2 = "n,,"},
      {.name = "TLS, no PLUS offered",
       .tls = Tls::kEcdsaSha384,
       .want_mechanism = "SCRAM-SHA-256",
       .want_gs2 = "y,,"},
      {.name = "TLS, PLUS offered: bound to the certificate's SHA-384 hash",
       .mechanisms = kBoth,
       .tls = Tls::kEcdsaSha384,
       .want_mechanism = "SCRAM-SHA-256-PLUS",
       .want_gs2 = "p=tls-server-end-point,,",
       .want_bound = true},
      {.name = "TLS, PLUS offered, require",
       .mechanisms = kBoth,
       .tls = Tls::kEcdsaSha384,
       .binding = ChannelBinding::kRequire,
       .want_mechanism = "SCRAM-SHA-256-PLUS",
       .want_gs2 = "p=tls-server-end-point,,",
       .want_bound = true},
      {.name = "TLS, PLUS offered, disable",
       .mechanisms = kBoth,
       .tls = Tls::kEcdsaSha384,
       .binding = ChannelBinding::kDisable,
       .want_mechanism = "SCRAM-SHA-256",
       .want_gs2 = "n,,"},
      {.name = "TLS, no PLUS offered, disable",
       .tls = Tls::kEcdsaSha384,
       .binding = ChannelBinding::kDisable,
       .want_mechanism = "SCRAM-SHA-256",
       .want_gs2 = "n,,"},
      {.name = "TLS with an Ed25519 certificate, prefer: no binding",
       .mechanisms = kBoth,
       .tls = Tls::kEd25519,
       .want_mechanism = "SCRAM-SHA-256",
       .want_gs2 = "n,,"},
      {.name = "non-ASCII password is SASLprepped",
       .password = "pen\xc2\xad"
                   "cil",
       .want_mechanism = "SCRAM-SHA-256"},
  });
}

// With `require`, each way to log in without binding has to end in an error, including a server
// that asks for no password at all. The SHA-256 row uses code 10, the same as SASL; its body
// starts with the integer 2 instead of a mechanism name, followed by 76 more bytes.
TEST_F(ScramLogin, ChannelBindingRequiredRefusesEveryUnboundWayIn) {
  // Shared by the rows where TLS is in use and the certificate would do, but the server chose a
  // method that does not bind. Plain TCP and the Ed25519 certificate have messages of their own.
  const std::string not_bound =
      "pq: channel binding required, but server authenticated client without channel binding";
  const auto require = ChannelBinding::kRequire;
  RunAll({
      {.name = "plain TCP",
       .binding = require,
       .want_error = "pq: channel binding required, but SSL not in use"},
      {.name = "TLS, only SCRAM offered",
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
      {.name = "TLS, Ed25519 certificate",
       .mechanisms = kBoth,
       .tls = Tls::kEd25519,
       .binding = require,
       .want_error = "pq: channel binding required, but the server certificate's signature "
                     "algorithm gives no tls-server-end-point hash"},
      {.name = "AuthenticationOk at once",
       .request = LoginDone(),
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
      {.name = "cleartext",
       .request = Auth(3),
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
      {.name = "md5",
       .request = Auth(5, "abcd"),
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
      {.name = "Velmora's SHA-256 family",
       .request = Auth(10, I32(2) + std::string(64, 'a') + "0a1b2c3d" + I32(2048)),
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
      {.name = "Velmora's SM3",
       .request = Auth(13, I32(3) + std::string(64, 'a') + "0a1b2c3d" + I32(2048)),
       .tls = Tls::kEcdsaSha384,
       .binding = require,
       .want_error = not_bound},
  });
}

// Rows with `first` replace the answer to the client-first message; rows with `after` replace the
// answer to a client-final message whose proof was good. Rows with neither are refused over the
// offer or the password. Each expects one exact message, so a refusal for another reason counts as
// a failure.
TEST_F(ScramLogin, HostileOrBrokenServersAreRefusedInTime) {
  const std::string first_bad = "pq: invalid SCRAM server-first message: ";
  const std::string order = "pq: unexpected authentication response during SCRAM exchange: ";
  // Hands its argument back as the std::function type that Case::first holds; the lambda's
  // behaviour is unchanged.
  auto first = [](std::function<std::string(const ScramSeen&)> f) { return f; };
  RunAll({
      {.name = "wrong server signature",
       .after = [](const ScramSeen&) { return FinalWithSignature(std::string(32, 'x')); },
       .want_error = "pq: SCRAM server signature does not match"},
      {.name = "signature of another exchange",
       .after =
           [](const ScramSeen& s) {
             // Index 2 is the first character after "v=". Changing it to another letter keeps the
             // text valid base64 of 32 bytes, so only the comparison can refuse it. LoginDone
             // follows at once, so a client that skipped the comparison would be logged in.
             std::string v = s.server_final;
             v[2] = v[2] == 'A' ? 'B' : 'A';
             return Auth(12, v) + LoginDone();
           },
       .want_error = "pq: SCRAM server signature does not match"},
      {.name = "server nonce that does not extend ours",
       .first = first([](const ScramSeen&) {
         // Salt and count are well formed, so the nonce is the only thing to refuse.
         return Auth(11, "r=someone-elses-nonce-entirely,s=" + B64("salt") + ",i=4096");
       }),
       .want_error = first_bad + "server nonce does not extend the client nonce"},
      {.name = "server nonce equal to ours",
       .first = first([](const ScramSeen& s) {
         // The client's nonce comes back with nothing added. It passes a mere prefix test, so the
         // client must also ask for a longer one.
         return Auth(11, "r=" + s.client_nonce + ",s=" + B64("salt") + ",i=4096");
       }),
       .want_error = first_bad + "server nonce does not extend the client nonce"},
      {.name = "iteration count 0",
       .first = first([](const ScramSeen& s) {
         return Auth(11, "r=" + s.server_nonce + ",s=" + B64("salt") + ",i=0");
       }),
       .want_error = first_bad + "iteration count 0 out of range"},
      {.name = "iteration count 2^31-1",
       .first = first([](const ScramSeen& s) {
         // Fits a signed 32-bit integer but lies above the row's limit of 10,000,000, so it is
         // refused before any derivation starts.
         return Auth(11, "r=" + s.server_nonce + ",s=" + B64("salt") + ",i=2147483647");
       }),
       .want_error = first_bad + "iteration count 2147483647 out of range"},
      {.name = "truncated server-first message",
       .first = first([](const ScramSeen& s) {
         return Auth(11, "r=" + s.server_nonce + ",s=" + B64("salt"));
       }),
       .want_error = first_bad + "iteration count missing"},
      {.name = "server-first message cut after the salt's name",
       .first = first([](const ScramSeen& s) { return Auth(11, "r=" + s.server_nonce + ",s="); }),
       .want_error = first_bad + "salt is not valid base64"},
      {.name = "server-first message without salt",
       .first = first([](const ScramSeen& s) { return Auth(11, "r=" + s.server_nonce); }),
       .want_error = first_bad + "salt missing"},
      {.name = "SASL continue without data",
       .first = first([](const ScramSeen&) { return Auth(11); }),
       .want_error = first_bad + "nonce missing"},
      {.name = "authentication message cut inside its code",
       .first = first([](const ScramSeen&) { return Msg('R', "\0\0"); }),
       .want_error = "pq: malformed authentication request"},
      {.name = "unknown mechanisms only",
       .mechanisms = {"SCRAM-SHA-1", "DIGEST-MD5"},
       .want_error = "pq: none of the server's SASL authentication mechanisms are supported"},
      {.name = "PLUS only, over plain TCP",
       .mechanisms = kPlusOnly,
       .want_error = "pq: none of the server's SASL authentication mechanisms are supported"},
      {.name = "SASL final before SASL continue",
       .first = first([](const ScramSeen&) { return FinalWithSignature(std::string(32, 'x')); }),
       .want_error = order + "SASL final where SASL continue was expected"},
      {.name = "AuthenticationOk before SASL continue",
       .first = first([](const ScramSeen&) { return LoginDone(); }),
       .want_error = order + "AuthenticationOk where SASL continue was expected"},
      {.name = "AuthenticationOk instead of SASL final",
       .after = [](const ScramSeen&) { return LoginDone(); },
       .want_error = order + "AuthenticationOk where SASL final was expected"},
      {.name = "another SASL continue instead of SASL final",
       .after = [](const ScramSeen& s) { return Auth(11, s.server_first); },
       .want_error = order + "SASL continue where SASL final was expected"},
      {.name = "cleartext request inside the exchange",
       .first = first([](const ScramSeen&) { return Auth(3); }),
       .want_error = order + "code 3 where SASL continue was expected"},
      {.name = "a second SASL final instead of AuthenticationOk",
       .after =
           [](const ScramSeen& s) { return Auth(12, s.server_final) + Auth(12, s.server_final); },
       .want_error = order + "SASL final where AuthenticationOk was expected"},
      {.name = "ReadyForQuery instead of SASL continue",
       .first = first([](const ScramSeen&) { return Ready(); }),
       .want_error = "pq: unexpected password response: 'Z'"},
      {.name = "server error e=",
       .after = [](const ScramSeen&) { return Auth(12, "e=invalid-proof"); },
       .want_error = "pq: SCRAM server-final message reports an error: invalid-proof"},
      {.name = "server-final message without signature",
       .after = [](const ScramSeen&) { return Auth(12, "x=1"); },
       .want_error = "pq: invalid SCRAM server-final message: server signature missing"},
      {.name = "wrong password: the server's error",
       .password = "pencil2",
       .want_error = "pq: password authentication failed for user \"alice\""},
      {.name = "empty password",
       .password = "",
       .want_error = "pq: The server requested password-based authentication, but no password was "
                     "provided."},
      {.name = "server-first message beyond the size limit",
       .first = first([](const ScramSeen& s) {
         // The expected length adds up to 70066: 4 for the length field itself, 4 for the code, 2
         // for "r=", 24 for the client nonce, 11 for the server's part, 3 for ",s=", 8 for the
         // salt in base64, 10 for ",i=4096,x=" and 70000 of filler. The type byte is not counted;
         // 82 is 'R'. A change to the nonce length or to the verifier's suffix changes this sum.
         return Auth(11, "r=" + s.server_nonce + ",s=" + B64("salt") +
                             ",i=4096,x=" + std::string(70000, 'a'));
       }),
       .want_error = "pq: invalid message length " +
                     std::to_string(4 + 4 + 2 + 24 + 11 + 3 + 8 + 10 + 70000) +
                     " for message type 82"},
      {.name = "silent after the client-first message",
       .first = first([](const ScramSeen&) { return std::string(); }),
       .want_error = "context deadline exceeded"},
      {.name = "silent after the client-final message",
       .after = [](const ScramSeen&) { return std::string(); },
       .want_error = "context deadline exceeded"},
      {.name = "an iteration count that outlasts the deadline",
       .max_iterations = 2'147'483'647,
       .first = first([](const ScramSeen& s) {
         // Below the raised limit of 2,147,483,647, so the count is accepted and the derivation
         // begins. The client is then busy computing, not reading, and must watch the deadline
         // inside PBKDF2.
         return Auth(11, "r=" + s.server_nonce + ",s=" + B64("salt") + ",i=2000000000");
       }),
       .want_error = "context deadline exceeded"},
  });
}

}  // namespace
