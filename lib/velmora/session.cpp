/*
 * Carries one session's requests out and its replies in, and tracks whether the two are still in
 * step. Flows build a request in the writer, call Send, and read through Recv, RecvReply or
 * Expect, each built on the one before. A failure that leaves the place in the exchange unknown
 * sets broken; a server error is instead followed by reading on to ReadyForQuery, so that the
 * session can go on.
 */
#include "velmora/session.h"

#include <utility>

#include "base/deadline.h"
#include "gotext/quote.h"
#include "velmora/cancel.h"
#include "velmora/errors.h"
#include "velmora/message_types.h"
#include "velmora/server_error.h"

namespace velmora {

namespace be = wire::backend;

// The reader is built from the pointer held in stream, so stream must stay declared before it in
// the struct.
Session::Session(std::unique_ptr<Stream> s, int32_t min_read_buffer_size,
                 const DriverLog* driver_log)
    : stream(std::move(s)),
      reader(stream.get(), min_read_buffer_size > 0 ? static_cast<size_t>(min_read_buffer_size)
                                                    : wire::kDefaultReceiveBuffer),
      log(driver_log) {}

LogFields Session::Fields(LogFields f) const {
  if (have_pid) f.emplace_back("pid", std::to_string(pid));
  return f;
}

base::Error Session::Broken(base::Error e) {
  broken = true;
  return e;
}

base::Error Session::Protocol(std::string text) {
  return Broken(Pq(std::move(text)));
}

base::Status Session::Send() {
  if (stream->deadline().Expired()) {
    // Nothing has left, so the session is still in step.
    writer.Clear();
    return base::DeadlineExceeded();
  }
  auto st = stream->WriteAll(writer.data().data(), writer.data().size());
  writer.Clear();
  if (!st.ok()) {
    // Part of the request may have left: the exchange is out of step.
    if (base::IsDeadlineExceeded(st.error())) return Broken(st.error());
    return Broken(BadConnFrom(st.error()));
  }
  // The field is emptied before the call, so the work runs once even if it calls Send itself.
  if (while_waiting) std::exchange(while_waiting, nullptr)();
  return {};
}

base::Result<wire::Message> Session::Recv() {
  auto m = reader.Next();
  if (m.ok()) return m;
  if (base::IsDeadlineExceeded(m.error())) return Cut();
  return Broken(m.error());
}

// A cut log-in leaves nothing worth keeping; a statement may still be running on the server,
// so the server is asked to stop it.
base::Error Session::Cut() {
  // CancelAndDrain is tried only while a statement's replies are due; if it succeeds the session
  // is not marked broken. The caller gets the deadline error either way.
  if (!in_statement || !CancelAndDrain(*this)) broken = true;
  return base::DeadlineExceeded();
}

base::Result<wire::Message> Session::RecvReply() {
  for (;;) {
    auto m = Recv();
    if (!m.ok()) return m;
    switch (m->type) {
      case be::kParameterStatus:
        if (auto st = ParameterStatus(m->body); !st.ok()) return st.error();
        continue;
      case be::kNotice:
      case be::kNotification:
        continue;
      default:
        return m;
    }
  }
}

base::Result<wire::Message> Session::Expect(std::string_view types, std::string_view unexpected) {
  auto m = RecvReply();
  if (!m.ok()) return m;
  if (m->type == be::kError) return FailWithServerError(m->body);
  // The string is a set of type bytes, not a sequence: any one of them will do.
  if (types.find(m->type) == std::string_view::npos) {
    return Protocol(std::string(unexpected) + gotext::QuoteByte(m->type));
  }
  return m;
}

base::Status Session::ParameterStatus(std::string_view body) {
  wire::BodyReader r(body);
  std::string name(r.CString());
  std::string value(r.CString());
  if (!r.ok()) return Protocol("malformed ParameterStatus message");
  if (name == "TimeZone") {
    time_zone = Location::Load(value);
  } else if (name == "client_encoding") {
    client_encoding = value;
  } else if (name == "server_encoding") {
    server_encoding = value;
  } else if (name == "server_version") {
    server_version = value;
    return {};  // not one of the parameters the driver log names
  } else {
    return {};
  }
  VELMORA_LOG(log, LogLevel::kDebug, "<=BE ParameterStatus", Fields({{name, value}}));
  return {};
}

base::Status Session::ReadyForQuery(std::string_view body) {
  if (body.size() != 1) return Protocol("malformed ReadyForQuery message");
  tx_status = body[0];
  // From here on, a read cut by the deadline no longer tries to cancel a statement.
  in_statement = false;
  return {};
}

base::Status Session::DrainToReady() {
  have_held = false;
  for (;;) {
    // RecvReply passes server errors through, so further ones met here are dropped like any other
    // message.
    auto m = RecvReply();
    if (!m.ok()) return m.error();
    if (m->type == be::kReadyForQuery) return ReadyForQuery(m->body);
  }
}

base::Error Session::FailWithServerError(std::string_view body) {
  // The record copies its fields out of body before draining reads more messages. If the drain
  // fails, that failure is returned in place of the server's error.
  base::Error e = ToError(ParseServerError(body));
  if (auto st = DrainToReady(); !st.ok()) return st.error();
  return e;
}

// This leaves in_statement alone: that flag follows the replies still due on the wire, and
// ReadyForQuery clears it.
void Session::ResetStatement() {
  have_held = false;
  skipping = false;
  statement_error.reset();
  columns.clear();
  cells.clear();
  row = {};
}

}  // namespace velmora
