#include "velmora/cancel.h"

#include <utility>

#include "base/deadline.h"
#include "velmora/conn_config.h"
#include "velmora/dial.h"
#include "velmora/message_types.h"
#include "velmora/session.h"
#include "velmora/tls_client.h"

namespace velmora {

namespace {

// Reads up to ReadyForQuery, keeping only what ParameterStatus says; any failure gives the
// session up.
bool DrainCancelled(Session& s) {
  for (;;) {
    auto m = s.reader.Next();
    if (!m.ok()) return false;
    if (m->type == wire::backend::kParameterStatus && !s.ParameterStatus(m->body).ok()) {
      return false;
    }
    if (m->type == wire::backend::kReadyForQuery) return s.ReadyForQuery(m->body).ok();
  }
}

}  // namespace

base::Status SendCancelRequest(const Attempt& a, int32_t pid, std::string_view cancel_key,
                               const base::Deadline& deadline) {
  auto stream = Dial(a, 0, deadline);
  if (!stream) return stream.error();
  if (a.tls) {
    stream = StartTls(std::move(*stream), *a.tls);
    if (!stream) return stream.error();
  }
  wire::Writer w;
  w.BeginUntyped();
  w.Int32(wire::kCancelRequestCode);
  w.Int32(pid);
  w.Bytes(cancel_key);
  w.End();
  if (base::Status st = (*stream)->WriteAll(w.data().data(), w.data().size()); !st) return st;
  // The server answers nothing and hangs up once it has signalled the session.
  char buf[64];
  for (;;) {
    auto r = (*stream)->ReadSome(buf, sizeof buf);
    if (r) continue;
    if (base::IsDeadlineExceeded(r.error())) return r.error();
    return {};
  }
}

// Without the server's confirmation that it passed the request on, a late cancel could still
// hit the next statement, so the session is then given up.
bool CancelAndDrain(Session& s) {
  const base::Deadline grace = base::Deadline::After(kCancelGrace);
  bool ok = s.have_pid && s.cancel_target &&
            SendCancelRequest(*s.cancel_target, s.pid, s.cancel_key, grace).ok();
  if (ok) {
    base::Deadline saved = s.stream->deadline();
    s.stream->SetDeadline(grace);
    ok = DrainCancelled(s);
    s.stream->SetDeadline(std::move(saved));
  }
  s.ResetStatement();
  return ok;
}

}  // namespace velmora
