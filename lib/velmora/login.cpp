/*
 * Sends the start-up message, then reads server messages one by one and acts on each by its type
 * until the first ReadyForQuery, whose status ends the log-in. Authentication requests go to
 * Authenticate, and what the server says about the session is stored in the Session. The first
 * step that fails ends the loop with its error.
 */
#include "velmora/login.h"

#include <string>

#include "velmora/authenticate.h"
#include "velmora/errors.h"
#include "velmora/go_text.h"
#include "velmora/message_types.h"
#include "velmora/server_error.h"
#include "velmora/session.h"

namespace velmora {

namespace be = wire::backend;

namespace {

void WriteStartupMessage(wire::Writer& w, const LoginParams& p) {
  // The message carries no type byte; its body is the version number followed by name and value
  // strings in pairs, such as "user" then "ann".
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
  // An empty name closes the list, so this byte has to come after the last pair.
  w.Byte('\0');
  w.End();
}

base::Status BackendKeyData(Session& s, std::string_view body) {
  wire::BodyReader r(body);
  // Both numbers are read before the check, so a short body leaves the session's fields as they
  // were.
  int32_t pid = r.Int32(), key = r.Int32();
  if (!r.ok()) return s.Protocol("malformed BackendKeyData message");
  s.pid = pid;
  s.secret_key = key;
  s.have_pid = true;
  return {};
}

}  // namespace

base::Status Startup(Session& s, const LoginParams& p) {
  WriteStartupMessage(s.writer, p);
  if (auto st = s.Send(); !st.ok()) return st;

  for (;;) {
    auto m = s.Recv();
    if (!m.ok()) return m.error();
    switch (m->type) {
      case be::kAuthentication:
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
        return s.ReadyForQuery(m->body);
      default:
        return Pq("unknown response for startup: " + GoQuoteByte(m->type));
    }
  }
}

}  // namespace velmora
