/*
 * Answers one authentication request from the server and waits for its verdict. The code at the
 * front of the body picks the method; the reader then takes that method's fields in wire order,
 * the reply is computed and sent through the session's writer, and the next message must report
 * success. Requests that list SASL mechanisms leave this path early for their own exchange. The
 * channel-binding rule is applied before any password reply is built, so its place ahead of the
 * method switch matters.
 */
#include "velmora/authenticate.h"

#include <string>

#include "gotext/quote.h"
#include "velmora/auth.h"
#include "velmora/errors.h"
#include "velmora/login.h"
#include "velmora/message_types.h"
#include "velmora/sasl_exchange.h"
#include "velmora/server_error.h"
#include "velmora/session.h"

namespace velmora {

namespace {

// The MD5 replies of codes 10 and 11 carry, ahead of the reply, its length plus this.
constexpr int32_t kFramedReplyLengthBias = 5;

// Lives for one request. It holds the session and parameters by reference and the body as a view,
// so all three must outlast Run.
class Exchange {
 public:
  Exchange(Session& s, std::string_view body, const LoginParams& p)
      : s_(s), body_(body), r_(body), p_(p) {}

  base::Status Run() {
    int32_t code = r_.Int32();
    if (!r_.ok()) return Truncated();
    if (code == kSaslCode) {
      // The rest of the body is passed as a separate view, so `r_` still stands just after the
      // code. When no mechanism list is found, the switch below can go on to read the stored
      // method from there.
      if (auto names = SaslMechanisms(body_.substr(r_.offset()))) return SaslLogIn(s_, *names, p_);
    }
    // Placed after the SASL branch, which gets the parameters and so the binding setting itself,
    // and before the switch, so that no password reply goes out on a connection that had to be
    // bound.
    if (p_.channel_binding == ChannelBinding::kRequire && LogsInUnbound(code)) {
      return Pq(
          "channel binding required, but server authenticated client without channel "
          "binding");
    }
    // The enum has a fixed underlying type, so casting an unlisted code is well defined; it
    // matches no case and reaches the error after the switch.
    switch (static_cast<AuthCode>(code)) {
      case AuthCode::kOk:
        return {};
      case AuthCode::kCleartextPassword:
        return Reply(SendPassword(p_.password));
      case AuthCode::kMd5Password: {
        auto salt = r_.Bytes(kSaltSize);
        if (!r_.ok()) return Truncated();
        return Reply(SendPassword(auth::Md5Reply(p_.user, p_.password, salt)));
      }
      case AuthCode::kGss:
        return Pq(
            "kerberos error: no GSSAPI provider registered (Kerberos log-in needs the driver's "
            "GSSAPI add-on, which this build does not include)");
      case AuthCode::kGssContinue:
        return Pq("GSSAPI protocol error");
      case AuthCode::kSha256:
        return Sha256Family();
      case AuthCode::kMd5Sha256:
        return Md5Sha256();
      case AuthCode::kSm3:
        return Sm3();
    }
    return Pq("unknown authentication response: " + std::to_string(code));
  }

 private:
  // The codes that let the client in without SCRAM-SHA-256-PLUS.
  bool LogsInUnbound(int32_t code) const {
    switch (static_cast<AuthCode>(code)) {
      case AuthCode::kOk:
        // Success straight away is acceptable only if the session has already been marked as
        // channel bound.
        return !s_.channel_bound;
      case AuthCode::kCleartextPassword:
      case AuthCode::kMd5Password:
      case AuthCode::kSha256:
      case AuthCode::kMd5Sha256:
      case AuthCode::kSm3:
        return true;
      // GSS and unknown codes are not refused as unbound: they let nobody in, and the switch gives
      // them a more precise error.
      default:
        return false;
    }
  }

  base::Status Sha256Family() {
    int32_t method = r_.Int32();
    if (!r_.ok()) return Truncated();
    // Tested after the method has been read, so a truncated request is reported as such even when
    // the password is empty.
    if (p_.password.empty()) {
      return Pq(
          "The server requested password-based authentication, but no password was "
          "provided.");
    }
    switch (static_cast<StoredMethod>(method)) {
      case StoredMethod::kPlain:
      case StoredMethod::kSha256:
        return ProofReply(auth::ProofHash::kSha256);
      case StoredMethod::kMd5: {
        auto salt = r_.Bytes(kSaltSize);
        if (!r_.ok()) return Truncated();
        std::string reply = auth::Md5Reply(p_.user, p_.password, salt);
        s_.writer.Begin(wire::frontend::kPassword);
        // An MD5 reply has 35 characters, so this writes 40. The length is 16 bits wide here and
        // two zero bytes follow the text, whereas Md5Sha256 writes 32 bits and one zero byte; the
        // two frames are not interchangeable.
        s_.writer.Int16(static_cast<int16_t>(reply.size() + kFramedReplyLengthBias));
        s_.writer.Bytes(reply);
        s_.writer.Byte('\0');
        s_.writer.Byte('\0');
        s_.writer.End();
        return Reply(s_.Send());
      }
      default:
        return Pq("The  password-stored method is not supported ,must be plain, md5 or sha256.");
    }
  }

  base::Status Md5Sha256() {
    // The random code comes before the salt on the wire, so these two reads cannot be swapped.
    auto random_code = r_.Bytes(kRandomCodeSize);
    auto salt = r_.Bytes(kSaltSize);
    if (!r_.ok()) return Truncated();
    auto reply = auth::Md5OverSha256Reply(p_.password, random_code, salt);
    if (!reply.ok()) return reply.error();
    s_.writer.Begin(wire::frontend::kPassword);
    s_.writer.Int32(static_cast<int32_t>(reply->size()) + kFramedReplyLengthBias);
    s_.writer.Bytes(*reply);
    s_.writer.Byte('\0');
    s_.writer.End();
    return Reply(s_.Send());
  }

  // An empty password is not refused here: the server decides.
  base::Status Sm3() {
    int32_t method = r_.Int32();
    if (!r_.ok()) return Truncated();
    if (static_cast<StoredMethod>(method) != StoredMethod::kSm3) {
      return Pq("The password-stored method is not supported ,must be sm3.");
    }
    return ProofReply(auth::ProofHash::kSm3);
  }

  // Reads the random code, the token and the iteration count and sends the proof.
  base::Status ProofReply(auth::ProofHash hash) {
    // The three fields take 64 + 8 + 4 = 76 bytes. They are checked together before any of them is
    // used.
    auto random_code = r_.Bytes(kRandomCodeSize);
    auto token = r_.Bytes(kTokenSize);
    int32_t iterations = r_.Int32();
    if (!r_.ok()) return Truncated();
    // The count comes from the server and sets how much work the key derivation does, so it is
    // bounded before Proof runs. Both 1 and max_iterations itself are accepted.
    if (auto st = CheckIterations(iterations); !st.ok()) return st;
    auto proof = auth::Proof(p_.password, random_code, token, iterations, hash);
    if (!proof.ok()) return proof.error();
    return Reply(SendPassword(*proof));
  }

  base::Status CheckIterations(int32_t iterations) const {
    if (iterations < 1 || iterations > p_.max_iterations) {
      return Pq("malformed authentication request: iteration count " + std::to_string(iterations) +
                " out of range");
    }
    return {};
  }

  base::Status SendPassword(std::string_view text) {
    s_.writer.Begin(wire::frontend::kPassword);
    s_.writer.CString(text);
    s_.writer.End();
    return s_.Send();
  }

  // After a reply has been sent: the server's verdict must be AuthenticationOk.
  base::Status Reply(base::Status sent) {
    // A failed send ends here; waiting for a verdict on a reply that did not go out would be
    // pointless.
    if (!sent.ok()) return sent;
    auto m = s_.Recv();
    if (!m.ok()) return m.error();
    // The server's own error, such as a wrong password, is passed on instead of a driver text.
    if (m->type == wire::backend::kError) return ToError(ParseServerError(m->body));
    if (m->type != wire::backend::kAuthentication) {
      return Pq("unexpected password response: " + gotext::QuoteByte(m->type));
    }
    // A new reader, because `r_` belongs to the request and this is the body of the verdict.
    wire::BodyReader r(m->body);
    int32_t code = r.Int32();
    if (!r.ok() || static_cast<AuthCode>(code) != AuthCode::kOk) {
      return Pq("unexpected authentication response: " + gotext::QuoteByte(m->type));
    }
    return {};
  }

  base::Error Truncated() { return s_.Protocol("malformed authentication request"); }

  Session& s_;
  std::string_view body_;
  wire::BodyReader r_;
  const LoginParams& p_;
};

}  // namespace

base::Status Authenticate(Session& session, std::string_view body, const LoginParams& params) {
  return Exchange(session, body, params).Run();
}

}  // namespace velmora
