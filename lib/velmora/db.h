// The SQL handle: a connection pool over the Velmora driver, safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/errors.h"
#include "velmora/scan_dest.h"

namespace velmora {

using base::Error;
using base::Result;
using base::Status;

class ConnHolder;  // a pooled connection lent to a Rows

// The rows of one statement, read one at a time; the connection returns to the pool when the
// rows end, fail or are destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const;
  // The columns' type OIDs, in the same order.
  const std::vector<uint32_t>& ColumnTypes() const;
  // Advances to the next row; false at the end or on an error (then Err() tells which).
  bool Next();
  Status Err() const;
  // Converts the current row's columns, by position, into the destinations.
  Status ScanInto(const std::vector<ScanDest>& dest);
  template <class... T>
  Status Scan(T*... dest) {
    return ScanInto(std::vector<ScanDest>{ScanDest(dest)...});
  }
  void Close();
  // Like Close, and reports what reading the rest of the statement's replies met (a server
  // error after the rows already read, a broken connection).
  Status CloseWithStatus();

  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class DB {
 public:
  // `driver` must be "velmora" or "feldra"; the connection string is checked here.
  static Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string dsn);

  // Caps the connections open at once (0, the default: no cap). A statement that finds the cap
  // reached waits for a connection to come back, until its deadline.
  void SetMaxOpenConns(int n);

  // A handle on the same pool (and pinned connection) for one piece of work (a scrape), whose every
  // step ends by `deadline`: waiting for a connection, resolving, dialling, TLS, log-in and each
  // write and read of a statement. A statement still running when the deadline passes is cancelled
  // on the server; its connection goes back to the pool when the server confirms in time, and is
  // closed otherwise. Such failures read "context deadline exceeded" (base::IsDeadlineExceeded).
  //
  // Once a new connection could not be opened (dial, TLS, log-in refused, server full or
  // starting), later statements of the handle that need a new one fail at once with that same
  // failure: one failed log-in per piece of work, not one per statement. Idle connections in
  // the pool still serve them. A connection that breaks is no such failure: the statement is
  // retried on a new one as always. The handle from Open never stands in like this.
  std::shared_ptr<DB> WithDeadline(base::Deadline deadline) const;
  const base::Deadline& deadline() const;
  // A handle sharing this one's pool, deadline and failed connections, with an outcome of its
  // own: one step of the same piece of work (an area of a scrape).
  std::shared_ptr<DB> WithOwnOutcome() const;

  // A handle sharing this one's pool, deadline and failed connections whose statements all run
  // on one connection, had at its first statement and held until this handle, the handles made
  // from it by WithOwnOutcome and their rows are all gone: what a statement sets (SET, a
  // transaction) holds for the next. `database` empty: a connection of the pool, given back at
  // the end, and the handle shares this one's outcome too (its statements are this handle's work
  // on one connection). Otherwise a new connection to that database of the same server, with the
  // pool's settings and only the database replaced, counted against the pool's cap and closed at
  // the end once the server has let go of it, with an outcome of its own. A pinned connection
  // that breaks once a statement has used it is not replaced: the statements after fail with a
  // bad connection. On a pinned handle, Pinned() (or Pinned of its own database) shares its pin
  // and its outcome.
  std::shared_ptr<DB> Pinned(std::string database = {}) const;
  // Closes the pinned connection at the end instead of giving it back to the pool, so that what
  // was set on it reaches no later statement (when undoing it failed).
  void DiscardPinned();
  // The database this handle's connections log in to (the user's name when the settings name
  // none); empty when the settings cannot be read.
  std::string Database() const;

  // How the statements run through this handle ended, beyond what each one returned. A
  // deadline that cuts rows already handed out sets both flags; a server error or a broken
  // connection in the middle of rows sets only stream_broken.
  struct Outcome {
    bool deadline_exceeded = false;  // a step was cut by the deadline
    bool stream_broken = false;      // rows ended in an error after the statement had started
    bool connection_failed = false;  // a statement failed for want of a usable connection
  };
  Outcome outcome() const;

  // Whether `e`, as a statement of this handle returned it, says the statement never had a
  // usable connection: it broke and no new one took over, a new one could not be opened
  // (refused, log-in refused, ...), or the deadline passed. A server error on a working
  // connection (an unknown column or view) is not one.
  bool IsConnectionFailure(const Error& e) const;

  Status Ping();
  // The server_version the server sent at log-in on the connection the next statement of this
  // handle takes (an idle one, else a new one, opened here); empty when the server sent none.
  // Sends no statement.
  Result<std::string> ServerVersion();
  // Text parameters bind to $1, $2, ...; without parameters the simple query flow is used.
  Result<Rows> Query(std::string_view sql, const std::vector<std::string>& args = {});
  // The same always through the extended flow (Parse, Bind, Execute), also without parameters:
  // exactly one statement runs; text holding several is refused by the server.
  Result<Rows> QueryExtended(std::string_view sql, const std::vector<std::string>& args = {});
  // A result column as a statement's description gives it.
  struct ColumnInfo {
    std::string name;
    uint32_t type_oid = 0;
  };
  // Parses and describes one statement without running it: its result's columns.
  Result<std::vector<ColumnInfo>> Describe(std::string_view sql);
  // Runs `work` once, on the calling thread, right after the next statement of this handle has
  // gone to the server and before its reply is awaited, so that the caller's own work overlaps
  // the server's. `work` must not throw. Should that statement not get so far, `work` is
  // dropped unrun.
  void WhileWaiting(std::function<void()> work);
  // The first row of the statement scanned into `dest`; NoRows (IsNoRows) when none.
  Status QueryRowInto(std::string_view sql, const std::vector<std::string>& args,
                      const std::vector<ScanDest>& dest);
  template <class... T>
  Status QueryRow(std::string_view sql, const std::vector<std::string>& args, T*... dest) {
    return QueryRowInto(sql, args, std::vector<ScanDest>{ScanDest(dest)...});
  }

  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  ~DB();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
