// One logged-in connection to the server: the wire exchange after the stream is open. The
// flows live in login.h (log-in), statement.h (statements and rows) and cancel.h (a statement
// cut by its deadline); this is their public face.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/cancel.h"
#include "velmora/login.h"
#include "velmora/statement.h"
#include "velmora/stream.h"
#include "velmora/values.h"

namespace velmora {

struct Attempt;  // where a session was opened (conn_config.h)
struct Session;  // the session's state and plumbing (session.h)

// Every read and write ends by the stream's deadline (SetDeadline), failing with
// base::DeadlineExceeded; such a failure never marks the connection broken by itself. One cut
// during log-in leaves the connection unusable. One cut while a statement runs (its request
// sent) sends the server a cancel request for the session, when its address is known
// (SetCancelTarget), and reads on to ReadyForQuery within kCancelGrace: the connection is then
// usable again, or else broken.
class Conn {
 public:
  // Runs the start-up and log-in exchange over `stream` up to the first ReadyForQuery.
  // Server errors carry their record, and so their SQLSTATE (SqlState in server_error.h).
  static base::Result<std::unique_ptr<Conn>> LogIn(std::unique_ptr<Stream> stream,
                                                   const LoginParams& params);
  // Runs a simple statement and returns the first value of its first row (none for NULL);
  // no row at all is an error. Used by the session-attribute check.
  base::Result<std::optional<std::string>> QueryFirstValue(std::string_view sql);

  // Starts one statement: the simple flow without `args`, the extended flow (text parameters,
  // a null value for SQL NULL) with them. On success the columns are known and the rows follow
  // through NextRow. A failure that leaves the connection unusable marks it broken.
  // `while_waiting` runs once, on this thread, right after the request that runs the statement
  // has gone to the server, before its reply is awaited; it must not throw. It does not run when
  // that request does not leave.
  base::Status Start(std::string_view sql,
                     const std::vector<std::optional<std::string>>* args = nullptr,
                     std::function<void()> while_waiting = {});
  const std::vector<Column>& columns() const;
  // Reads the next row of the running statement: true when one is ready, false at the end
  // (the connection is then ready again); the statement's error otherwise.
  base::Result<bool> NextRow();
  // The current row: the raw bytes of column `i` (none for NULL) and their decoded value.
  std::optional<std::string_view> Raw(size_t i) const;
  base::Result<Value> Decode(size_t i) const;
  // Parses and describes `sql` without running it; columns() are then its result's.
  base::Status Describe(std::string_view sql);
  // Reads whatever the running statement still sends, up to ReadyForQuery.
  base::Status Finish();
  // Runs ";" and discards the result; any failure is a broken connection.
  base::Status Ping();
  // Sends Terminate and closes the stream; the first error of the two steps is returned. With
  // `wait_for_server`, the stream is closed only once the server has hung up (within
  // kCancelGrace): its session has then left the server's count of connections, so the slot
  // may be taken by a new one without meeting a connection limit.
  base::Status Terminate(bool wait_for_server = false);
  // Terminate in two steps: SayTerminate sends it and keeps the stream open; HungUp then reads
  // until the server hangs up, the grace period that began with SayTerminate ends, or `by`
  // passes, and closes the stream in the first two cases. True once it is closed.
  base::Status SayTerminate();
  bool HungUp(const base::Deadline& by);

  // The deadline of the reads and writes from now on.
  void SetDeadline(const base::Deadline& deadline);
  // Where a cancel request for this session goes: the address and TLS it was opened with.
  void SetCancelTarget(const Attempt& attempt);

  bool broken() const;
  void MarkBroken();
  int32_t backend_pid() const;
  int32_t backend_secret_key() const;  // the first four bytes of the cancel key
  // The cancel key as BackendKeyData gave it: 4 bytes in protocol 3.0, 4 to 256 in 3.2.
  const std::string& backend_cancel_key() const;
  char tx_status() const;  // status byte of the last ReadyForQuery
  // The log-in was SCRAM-SHA-256-PLUS, bound to this TLS connection.
  bool channel_bound() const;
  const std::string& client_encoding() const;
  const std::string& server_encoding() const;
  // The server_version the server sent (log-in or later); empty when it sent none.
  const std::string& server_version() const;
  const Location* time_zone() const;  // the server's TimeZone, when the system knows it
  void Close();
  ~Conn();

  explicit Conn(std::unique_ptr<Session> session);

 private:
  std::unique_ptr<Session> s_;
};

}  // namespace velmora
