// The state of one session with the server and the plumbing every flow shares: sending the
// batched request, receiving replies (the kinds the server may send at any time handled on the
// way), expecting a given reply, and reading on to ReadyForQuery. Internal to the driver: Conn
// is the public face; login.h, statement.h and cancel.h hold the flows.
#pragma once

#include <atomic>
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
#include "velmora/conn_config.h"
#include "velmora/driver_log.h"
#include "velmora/location.h"
#include "velmora/statement.h"
#include "velmora/stream.h"
#include "velmora/wire.h"

namespace velmora {

struct Session {
  Session(std::unique_ptr<Stream> s, int32_t min_read_buffer_size, const DriverLog* driver_log);

  std::unique_ptr<Stream> stream;
  wire::Reader reader;
  wire::Writer writer;   // the request being built; Send writes it in one piece
  const DriverLog* log;  // may be null

  // What the server told about the session.
  int32_t pid = 0;
  std::string cancel_key;  // the secret key of BackendKeyData, as received (4 to 256 bytes)
  bool have_pid = false;
  bool channel_bound = false;  // the log-in was SCRAM-SHA-256-PLUS
  char tx_status = 0;
  std::string client_encoding, server_encoding;
  std::string server_version;  // as sent at log-in ("17.2 (Debian 17.2-1)"); empty when not sent
  std::shared_ptr<const Location> time_zone;

  std::atomic<bool> broken{false};
  bool closed = false;
  // Terminate sent, the stream kept open until the server hangs up, by hangup_by at the latest,
  // reading at most hangup_left more bytes.
  bool hangup_pending = false;
  base::Deadline hangup_by;
  size_t hangup_left = 0;
  std::optional<Attempt> cancel_target;

  // The running statement.
  bool in_statement = false;  // replies are still due, up to ReadyForQuery
  bool extended = false;
  bool skipping = false;  // a later result set of a simple query: its rows are not delivered
  bool have_held = false;
  wire::Message held;  // a reply read ahead by the extended flow, for the row reader
  std::optional<base::Error> statement_error;
  std::vector<Column> columns;
  std::string_view row;
  std::vector<std::pair<int32_t, int32_t>> cells;  // offset and length (-1: NULL) per column
  // The caller's work for the wait on the statement's first reply, run by Send once.
  std::function<void()> while_waiting;

  // `f` with the server process ID, once known.
  LogFields Fields(LogFields f) const;

  // Marks the session broken and returns `e`.
  base::Error Broken(base::Error e);
  // A protocol error of the driver's own wording; the session is out of step and broken.
  base::Error Protocol(std::string text);

  // Writes the request built in `writer` and clears it, then runs `while_waiting`, if set. A
  // write that sent part of its bytes leaves the session broken; one refused before anything
  // left (deadline passed) does not.
  base::Status Send();
  // The next message. An end of stream is a broken connection; a read cut by the deadline
  // cancels a running statement (cancel.h) and is reported as base::DeadlineExceeded.
  base::Result<wire::Message> Recv();
  // The next message that is not one of the kinds the server may send at any time.
  base::Result<wire::Message> RecvReply();
  // The next reply, which must be of one of `types`. A server error instead is read up to
  // ReadyForQuery and returned; any other type is a protocol error worded `unexpected`
  // followed by the quoted type.
  base::Result<wire::Message> Expect(std::string_view types, std::string_view unexpected);

  // Keeps what a ParameterStatus says about TimeZone, the encodings and server_version.
  base::Status ParameterStatus(std::string_view body);
  // Keeps the status byte; the statement's replies are over.
  base::Status ReadyForQuery(std::string_view body);
  // Reads up to ReadyForQuery, dropping everything; used after a failure inside a flow.
  base::Status DrainToReady();
  // A server error met inside a flow: read up to ReadyForQuery and fail with it.
  base::Error FailWithServerError(std::string_view body);
  // Forgets the running statement's columns, row and pending error.
  void ResetStatement();

 private:
  // A read cut by the deadline, see Recv.
  base::Error Cut();
};

}  // namespace velmora
