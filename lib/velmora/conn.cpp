#include "velmora/conn.h"

#include <algorithm>
#include <utility>

#include "base/deadline.h"
#include "velmora/errors.h"
#include "velmora/message_types.h"
#include "velmora/session.h"

namespace velmora {

Conn::Conn(std::unique_ptr<Session> session) : s_(std::move(session)) {}

Conn::~Conn() {
  Close();
}

base::Result<std::unique_ptr<Conn>> Conn::LogIn(std::unique_ptr<Stream> stream,
                                                const LoginParams& params) {
  auto conn = std::make_unique<Conn>(
      std::make_unique<Session>(std::move(stream), params.min_read_buffer_size, params.log));
  if (auto st = Startup(*conn->s_, params); !st.ok()) {
    // Nothing more is said to a server that did not let us in.
    conn->s_->closed = true;
    // Because closed is already set, the destructor's Terminate returns at once, so the stream has
    // to be closed here.
    conn->s_->stream->Close();
    return st.error();
  }
  return conn;
}

base::Status Conn::Start(std::string_view sql, const std::vector<std::optional<std::string>>* args,
                         std::function<void()> while_waiting) {
  Session& s = *s_;
  if (s.closed || s.broken) return BadConn();
  // Unread replies of the previous statement would be taken for those of the new one, so they are
  // drained first. That statement's own error is dropped as long as the session is still usable.
  if (s.in_statement) {
    if (auto st = Finish(); !st.ok() && s.broken) return st;
  }
  s.ResetStatement();
  s.while_waiting = std::move(while_waiting);
  // Only a null pointer picks the simple flow; an empty argument list still goes through the
  // extended one.
  auto st = args ? StartExtended(s, sql, *args) : StartSimple(s, sql);
  s.while_waiting = nullptr;  // not run: no request left
  return st;
}

const std::vector<Column>& Conn::columns() const {
  return s_->columns;
}

base::Result<bool> Conn::NextRow() {
  return velmora::NextRow(*s_);
}

// Each cell is an offset and a length into the row, and a negative length marks NULL. The view
// points into the current row, so copy it before reading on.
std::optional<std::string_view> Conn::Raw(size_t i) const {
  const Session& s = *s_;
  if (i >= s.cells.size() || s.row.empty() || s.cells[i].second < 0) return std::nullopt;
  return s.row.substr(s.cells[i].first, s.cells[i].second);
}

base::Result<Value> Conn::Decode(size_t i) const {
  const Session& s = *s_;
  // Raw gives none both for NULL and for a missing row or column, so the missing case is caught
  // here first.
  if (i >= s.cells.size() || s.row.empty()) return Pq("no current row");
  auto raw = Raw(i);
  if (!raw) return Value();
  return DecodeValue(*raw, s.columns[i].type_oid, s.columns[i].format, s.time_zone.get());
}

base::Status Conn::Describe(std::string_view sql) {
  Session& s = *s_;
  if (s.closed || s.broken) return BadConn();
  if (s.in_statement) {
    if (auto st = Finish(); !st.ok() && s.broken) return st;
  }
  auto st = DescribeExtended(s, sql);
  // A failed Parse leaves the rest of the replies to read, up to ReadyForQuery.
  if (!st.ok() && s.in_statement && !s.broken) (void)Finish();
  return st;
}

base::Status Conn::Finish() {
  return velmora::Finish(*s_);
}

base::Result<std::optional<std::string>> Conn::QueryFirstValue(std::string_view sql) {
  if (auto st = Start(sql); !st.ok()) return st.error();
  auto r = NextRow();
  if (!r.ok()) return r.error();
  if (!*r) return NoRows();
  if (s_->columns.empty()) {
    (void)Finish();
    return Pq("statement returned no columns");
  }
  std::optional<std::string> value;
  // Copied before Finish, which reads further messages. An error that arrives after the first row
  // still fails the call.
  if (auto raw = Raw(0)) value = std::string(*raw);
  if (auto st = Finish(); !st.ok()) return st.error();
  return value;
}

base::Status Conn::Ping() {
  auto fail = [&](const base::Error& cause) -> base::Status {
    // The deadline is no fault of the connection: the cancel that followed decided its fate.
    if (base::IsDeadlineExceeded(cause)) return cause;
    // An ordinary server error counts too, even if the session is still in step.
    s_->broken = true;
    return BadConnFrom(cause);
  };
  if (auto st = Start(";"); !st.ok()) return fail(st.error());
  if (auto st = Finish(); !st.ok()) return fail(st.error());
  return {};
}

base::Status Conn::Terminate(bool wait_for_server) {
  Session& s = *s_;
  if (s.closed) {
    // Told already: only the stream is left to close.
    if (s.hangup_pending) {
      s.hangup_pending = false;
      s.stream->Close();
    }
    return {};
  }
  auto st = SayTerminate();
  if (!st.ok() || !wait_for_server) {
    s.hangup_pending = false;
    s.stream->Close();
    return st;
  }
  (void)HungUp(s.hangup_by);
  return st;
}

base::Status Conn::SayTerminate() {
  Session& s = *s_;
  if (s.closed) return {};
  s.closed = true;
  if (s.broken) {
    // The exchange is out of step: say nothing more, just hang up.
    s.stream->Close();
    return {};
  }
  s.writer.Clear();
  s.writer.Begin(wire::frontend::kTerminate);
  s.writer.End();
  // Closing never waits on a peer that stopped reading.
  s.hangup_by = base::Deadline::After(kCancelGrace);
  s.stream->SetDeadline(s.hangup_by);
  auto st = s.stream->WriteAll(s.writer.data().data(), s.writer.data().size());
  s.writer.Clear();
  if (!st.ok()) {
    s.stream->Close();
    return st;
  }
  s.hangup_pending = true;
  s.hangup_left = 64 * 1024;
  return st;
}

bool Conn::HungUp(const base::Deadline& by) {
  Session& s = *s_;
  if (!s.hangup_pending) return true;
  // The server says nothing more after Terminate: what ends the reads is its hang-up or the
  // grace period. A peer that keeps talking is cut off after a bounded amount.
  const bool grace_first = s.hangup_by.When() <= by.When();
  s.stream->SetDeadline(grace_first ? s.hangup_by : by);
  char sink[512];
  while (s.hangup_left > 0) {
    auto n = s.stream->ReadSome(sink, sizeof sink);
    if (!n.ok()) {
      if (base::IsDeadlineExceeded(n.error()) && !grace_first && !s.hangup_by.Expired()) {
        return false;  // not yet; the grace period goes on
      }
      break;
    }
    s.hangup_left -= std::min(s.hangup_left, *n);
  }
  s.hangup_pending = false;
  s.stream->Close();
  return true;
}

void Conn::Close() {
  (void)Terminate();
}

void Conn::SetDeadline(const base::Deadline& deadline) {
  s_->stream->SetDeadline(deadline);
}

// Without a target CancelAndDrain fails at once, and a statement cut by its deadline costs the
// session.
void Conn::SetCancelTarget(const Attempt& attempt) {
  s_->cancel_target = attempt;
}

bool Conn::broken() const {
  return s_->broken;
}
void Conn::MarkBroken() {
  s_->broken = true;
}
int32_t Conn::backend_pid() const {
  return s_->pid;
}
int32_t Conn::backend_secret_key() const {
  const std::string& k = s_->cancel_key;
  return k.size() < 4 ? 0 : static_cast<int32_t>(wire::LoadBE32(k.data()));
}

bool Conn::channel_bound() const {
  return s_->channel_bound;
}

const std::string& Conn::backend_cancel_key() const {
  return s_->cancel_key;
}
char Conn::tx_status() const {
  return s_->tx_status;
}
const std::string& Conn::client_encoding() const {
  return s_->client_encoding;
}
const std::string& Conn::server_encoding() const {
  return s_->server_encoding;
}
const std::string& Conn::server_version() const {
  return s_->server_version;
}
const Location* Conn::time_zone() const {
  return s_->time_zone.get();
}

}  // namespace velmora
