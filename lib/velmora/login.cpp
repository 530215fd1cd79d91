/*
 * Sends the start-up message, then handles server messages in a loop, in whatever order they
 * arrive, until ReadyForQuery or a failure ends it. Authentication requests go to Authenticate,
 * while parameters and the cancel key are kept in the Session.
 */
#include "velmora/login.h"

#include <string>

#include "gotext/quote.h"
#include "velmora/authenticate.h"
#include "velmora/errors.h"
#include "velmora/message_types.h"
#include "velmora/server_error.h"
#include "velmora/session.h"

namespace velmora {

namespace be = wire::backend;

namespace {

// The message has no type byte; its body is the protocol number followed by name and value pairs
// of zero-terminated strings.
void WriteStartupMessage(wire::Writer& w, const LoginParams& p) {
  w.BeginUntyped();
  w.Int32(wire::kProtocolVersion);
  for (const auto& [k, v] : p.runtime_params) {
    w.CString(k);
    w.CString(v);
  }
  if (!p.database.empty()) {
    w.CString("database");
    w.CString(p.database);
  }
  w.CString("user");
  w.CString(p.user);
  // An empty name ends the list of pairs.
  w.Byte('\0');
  w.End();
}

// Protocol 3.0 has a 4-byte key; 3.2 allows up to 256 bytes.
constexpr size_t kMinCancelKey = 4, kMaxCancelKey = 256;

base::Status BackendKeyData(Session& s, std::string_view body) {
  wire::BodyReader r(body);
  int32_t pid = r.Int32();
  // The key has no length field: it is whatever follows the 4-byte process ID, so a 12-byte body
  // carries an 8-byte key.
  const size_t key_size = r.remaining();
  if (!r.ok() || key_size < kMinCancelKey || key_size > kMaxCancelKey) {
    return s.Protocol("malformed BackendKeyData message");
  }
  // The session is changed only after the checks, so a malformed message leaves it as it was.
  s.pid = pid;
  s.cancel_key = std::string(r.Bytes(key_size));
  s.have_pid = true;
  return {};
}

}  // namespace

base::Status Startup(Session& s, const LoginParams& p) {
  // Only kRequire stops here; the other modes go on without TLS.
  if (p.channel_binding == ChannelBinding::kRequire && !s.stream->Secure()) {
    return Pq("channel binding required, but SSL not in use");
  }
  WriteStartupMessage(s.writer, p);
  if (auto st = s.Send(); !st.ok()) return st;

  for (;;) {
    auto m = s.Recv();
    if (!m.ok()) return m.error();
    switch (m->type) {
      case be::kAuthentication:
        // One log-in can pass here several times, since an exchange such as SCRAM takes more than
        // one request.
        if (auto st = Authenticate(s, m->body, p); !st.ok()) return st;
        break;
      case be::kParameterStatus:
        if (auto st = s.ParameterStatus(m->body); !st.ok()) return st;
        break;
      case be::kBackendKeyData:
        if (auto st = BackendKeyData(s, m->body); !st.ok()) return st;
        break;
      case be::kNotice:
      case be::kNotification:
        break;
      case be::kNegotiateProtocolVersion: {
        // The server speaks an older 3.x minor than we asked for; the session goes on in it.
        wire::BodyReader r(m->body);
        int32_t minor = r.Int32();
        VELMORA_LOG(s.log, LogLevel::kDebug, "<=BE NegotiateProtocolVersion",
                    s.Fields({{"minor", std::to_string(minor)}}));
        break;
      }
      case be::kError:
        return ToError(ParseServerError(m->body));
      case be::kReadyForQuery:
        // The only way out that can succeed; its status becomes the log-in's.
        return s.ReadyForQuery(m->body);
      default:
        return Pq("unknown response for startup: " + gotext::QuoteByte(m->type));
    }
  }
}

}  // namespace velmora
