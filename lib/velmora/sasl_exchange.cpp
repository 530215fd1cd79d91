/*
 * Carries out a SCRAM log-in over an open session. SaslLogIn picks the mechanism and the binding
 * header from the server's offer, the TLS state and the caller's setting, then alternates between
 * sending through the session's writer and reading through Next, while scram::Client builds and
 * checks the messages. Next insists on one given code at each step, so an AuthenticationOk that
 * arrives before the server's signature is refused. The session's `channel_bound` is set only
 * after the last step has succeeded.
 */
#include "velmora/sasl_exchange.h"

#include <algorithm>
#include <string>

#include "gotext/quote.h"
#include "velmora/channel_binding.h"
#include "velmora/errors.h"
#include "velmora/login.h"
#include "velmora/message_types.h"
#include "velmora/pbkdf2.h"
#include "velmora/salted_password_cache.h"
#include "velmora/saslprep.h"
#include "velmora/scram.h"
#include "velmora/server_error.h"
#include "velmora/session.h"
#include "velmora/wire.h"

namespace velmora {

namespace {

constexpr const char* kNotBound =
    "channel binding required, but server authenticated client without channel binding";

// The reader's body limit for the time of the exchange.
class BodyLimit {
 public:
  // The old limit is saved in the initialiser list, before the body replaces it; the destructor
  // puts it back on whichever return ends the exchange.
  BodyLimit(wire::Reader& r, size_t n) : r_(r), saved_(r.max_body()) { r.set_max_body(n); }
  ~BodyLimit() { r_.set_max_body(saved_); }
  BodyLimit(const BodyLimit&) = delete;
  BodyLimit& operator=(const BodyLimit&) = delete;

 private:
  wire::Reader& r_;
  size_t saved_;
};

// Null for a code without a name here. Next appends the name of the code it wants without a null
// check, so a new expected code must be added to this switch first.
const char* CodeName(int32_t code) {
  switch (code) {
    case 0:
      return "AuthenticationOk";
    case kSaslContinueCode:
      return "SASL continue";
    case kSaslFinalCode:
      return "SASL final";
    default:
      return nullptr;
  }
}

// The data of the next authentication message, which must carry `want`.
base::Result<std::string_view> Next(Session& s, int32_t want) {
  auto m = s.RecvReply();
  if (!m.ok()) return m.error();
  if (m->type == wire::backend::kError) return ToError(ParseServerError(m->body));
  if (m->type != wire::backend::kAuthentication) {
    return s.Protocol("unexpected password response: " + gotext::QuoteByte(m->type));
  }
  wire::BodyReader r(m->body);
  int32_t code = r.Int32();
  if (!r.ok()) return s.Protocol("malformed authentication request");
  if (code != want) {
    const char* got = CodeName(code);
    return s.Protocol("unexpected authentication response during SCRAM exchange: " +
                      (got ? std::string(got) : "code " + std::to_string(code)) + " where " +
                      CodeName(want) + " was expected");
  }
  // Int32 succeeded, so the body has at least the 4 bytes of the code that are cut off here.
  return m->body.substr(4);
}

}  // namespace

std::optional<std::vector<std::string_view>> SaslMechanisms(std::string_view rest) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  for (;;) {
    size_t nul = rest.find('\0', pos);
    if (nul == std::string_view::npos) return std::nullopt;
    if (nul == pos) break;  // the empty name that ends the list
    // The names are views into `rest`, so its bytes must outlive the returned list.
    names.push_back(rest.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // `pos` is now at the NUL of the empty name, which must be the last byte. For "A\0BC\0\0" (6
  // bytes) the names end at 1 and 4, `pos` becomes 5, and 5 + 1 equals the size.
  if (names.empty() || pos + 1 != rest.size()) return std::nullopt;
  return names;
}

base::Status SaslLogIn(Session& s, const std::vector<std::string_view>& mechanisms,
                       const LoginParams& p) {
  auto offered = [&](std::string_view m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };
  const bool tls = s.stream->Secure();
  std::optional<std::string> end_point;
  // `end_point` is set only if all three conditions hold and the certificate yields a hash; from
  // here on, its presence means that the exchange is bound.
  if (tls && p.channel_binding != ChannelBinding::kDisable && offered(scram::kSha256Plus)) {
    auto cert = s.stream->PeerCertificate();
    end_point = TlsServerEndPoint(cert.get());
  }
  std::string_view mechanism, gs2 = scram::kGs2NoBinding;
  if (end_point) {
    mechanism = scram::kSha256Plus;
    gs2 = scram::kGs2EndPoint;
  } else if (p.channel_binding == ChannelBinding::kRequire) {
    if (!tls) return Pq("channel binding required, but SSL not in use");
    if (offered(scram::kSha256Plus)) {
      return Pq(
          "channel binding required, but the server certificate's signature algorithm gives "
          "no tls-server-end-point hash");
    }
    return Pq(kNotBound);
  } else if (offered(scram::kSha256)) {
    mechanism = scram::kSha256;
    // "y": we could bind, but the server offers no binding; a server that does offer it then
    // sees the downgrade.
    if (tls && p.channel_binding != ChannelBinding::kDisable && !offered(scram::kSha256Plus)) {
      // If the server does offer the -PLUS mechanism and only the certificate hash is missing, the
      // header stays at "no binding": claiming that the server lacks binding would look like a
      // downgrade to it.
      gs2 = scram::kGs2ServerLacksBinding;
    }
  } else {
    return Pq("none of the server's SASL authentication mechanisms are supported");
  }
  // Tested before anything is written, so this failure sends no SASL message.
  if (p.password.empty()) {
    return Pq("The server requested password-based authentication, but no password was provided.");
  }

  auto nonce = scram::MakeNonce();
  if (!nonce.ok()) return nonce.error();
  scram::Client client(gs2, end_point ? *end_point : std::string(), std::move(*nonce));
  const std::string first = client.ClientFirst();
  s.writer.Begin(wire::frontend::kPassword);
  s.writer.CString(mechanism);
  s.writer.Int32(static_cast<int32_t>(first.size()));
  s.writer.Bytes(first);
  s.writer.End();
  if (auto st = s.Send(); !st.ok()) return st;

  // Declared ahead of the first read, so that the limit covers all three replies, AuthenticationOk
  // included.
  BodyLimit limit(s.reader, kMaxSaslMessage);
  auto server_first = Next(s, kSaslContinueCode);
  if (!server_first.ok()) return server_first.error();

  SaltedPasswordCache& cache =
      p.salted_passwords != nullptr ? *p.salted_passwords : SaltedPasswordCache::Process();
  const base::Deadline deadline = s.stream->deadline();
  // ClientFinal calls this once the server's salt and count have passed its checks. The cache is
  // asked with the prepared password, the same bytes that PBKDF2 gets, so two spellings that
  // prepare alike share an entry. `prepared` must live until Get returns, because the inner
  // function refers to it.
  auto salted = [&](std::string_view salt, uint32_t iterations, Key32& out) {
    SecretText prepared;
    PreparePassword(p.password, prepared);
    return cache.Get(
        prepared.view(), salt, iterations,
        [&](Key32& key) { return Pbkdf2Sha256(prepared.view(), salt, iterations, deadline, key); },
        out);
  };
  auto final_message = client.ClientFinal(*server_first, p.max_iterations, salted);
  if (!final_message.ok()) {
    // The server waits for an answer we will not give: the session cannot go on.
    s.broken = true;
    return final_message.error();
  }
  s.writer.Begin(wire::frontend::kPassword);
  s.writer.Bytes(*final_message);
  s.writer.End();
  if (auto st = s.Send(); !st.ok()) return st;

  auto server_final = Next(s, kSaslFinalCode);
  if (!server_final.ok()) return server_final.error();
  if (auto st = client.CheckServerFinal(*server_final); !st.ok()) {
    // A server that fails to prove it knows the password's keys must not be used further, even if
    // its AuthenticationOk is already on the way.
    s.broken = true;
    return st;
  }
  auto ok = Next(s, 0);
  if (!ok.ok()) return ok.error();
  s.channel_bound = end_point.has_value();
  return {};
}

}  // namespace velmora
