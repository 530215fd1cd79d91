#include "velmora/db.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "gotext/quote.h"
#include "velmora/conn.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/errors.h"
#include "velmora/failed_connects.h"
#include "velmora/pool.h"
#include "velmora/scan.h"

namespace velmora {

// What the statements of one handle met; shared with the rows they return.
struct Outcomes {
  std::atomic<bool> deadline_exceeded{false};
  std::atomic<bool> stream_broken{false};
  std::atomic<bool> connection_failed{false};

  void NoteDeadline(const Error& e) {
    if (base::IsDeadlineExceeded(e)) deadline_exceeded.store(true, std::memory_order_relaxed);
  }
  void NoteStream(const Error& e) {
    stream_broken.store(true, std::memory_order_relaxed);
    NoteDeadline(e);
  }
};

// ---- Rows ----

struct Rows::Impl {
  std::shared_ptr<ConnHome> home;
  std::shared_ptr<Outcomes> outcomes;
  std::unique_ptr<Conn> conn;
  std::vector<std::string> names;
  std::vector<uint32_t> types;
  bool has_row = false;
  bool closed = false;
  std::optional<Error> err;

  // Reads what the statement still sends and gives the connection back.
  Status Release() {
    Status st;
    if (conn) {
      st = conn->Finish();
      if (!st.ok()) outcomes->NoteStream(st.error());
      home->Put(std::move(conn));
    }
    closed = true;
    has_row = false;
    return st;
  }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Rows::~Rows() {
  Close();
}

const std::vector<std::string>& Rows::Columns() const {
  return impl_->names;
}

const std::vector<uint32_t>& Rows::ColumnTypes() const {
  return impl_->types;
}

bool Rows::Next() {
  Impl& d = *impl_;
  if (d.closed) return false;
  auto r = d.conn->NextRow();
  if (!r.ok()) {
    d.err = r.error();
    d.outcomes->NoteStream(r.error());
    (void)d.Release();
    return false;
  }
  if (!*r) {
    (void)d.Release();
    return false;
  }
  d.has_row = true;
  return true;
}

Status Rows::Err() const {
  if (impl_ && impl_->err) return *impl_->err;
  return {};
}

Status Rows::ScanInto(const std::vector<ScanDest>& dest) {
  Impl& d = *impl_;
  if (d.closed) return Error("sql: Rows are closed");
  if (!d.has_row) return Error("sql: Scan called without calling Next");
  if (dest.size() != d.names.size()) {
    return Error("sql: expected " + std::to_string(d.names.size()) +
                 " destination arguments in Scan, not " + std::to_string(dest.size()));
  }
  const std::vector<Column>& columns = d.conn->columns();
  for (size_t i = 0; i < dest.size(); ++i) {
    // Most values go straight into their destination; the rest, NULL among them, are decoded.
    if (i < columns.size() && columns[i].format == 0) {
      if (auto raw = d.conn->Raw(i); raw && AssignText(*raw, columns[i].type_oid, dest[i]))
        continue;
    }
    auto v = d.conn->Decode(i);
    if (!v.ok()) return v.error();
    bool null_dest = std::visit([](auto* p) { return p == nullptr; }, dest[i]);
    Status st =
        null_dest ? Status(Error("destination pointer is nil")) : ConvertAssign(*v, dest[i]);
    if (!st.ok()) {
      return Error("sql: Scan error on column index " + std::to_string(i) + ", name " +
                   gotext::Quote(d.names[i]) + ": " + st.error().message);
    }
  }
  return {};
}

void Rows::Close() {
  (void)CloseWithStatus();
}

Status Rows::CloseWithStatus() {
  if (!impl_ || impl_->closed) return {};
  return impl_->Release();
}

// ---- DB ----

struct DB::Impl {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Pin> pin;  // set on a pinned handle
  base::Deadline deadline;
  std::shared_ptr<FailedConnects> failed;
  std::function<void()> while_waiting;  // for the next statement
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();

  const std::string& target() const { return pin ? pin->key() : pool->target(); }
  std::shared_ptr<ConnHome> home() const {
    if (pin) return pin;
    return pool;
  }

  Result<Rows> Statement(std::string_view sql, const std::vector<std::string>& args, bool extended);

  bool ConnectionFailure(const Error& e) const {
    return IsBadConn(e) || base::IsDeadlineExceeded(e) || failed->Holds(target(), e);
  }

  // Runs `fn(connection, home)` on a connection from the pool, under the pool's retry rule for
  // broken connections, or on the pinned one; a failure to open a new one is noted for the
  // statements after it.
  template <class T, class F>
  Result<T> Run(F fn) {
    if (deadline.Expired()) {
      outcomes->deadline_exceeded = true;
      return base::DeadlineExceeded();
    }
    bool opening_failed = false;  // the last try found no connection
    Result<T> r = [&]() -> Result<T> {
      if (pin) {
        auto pinned = [&](Strategy s) -> Result<T> {
          auto c = pin->Get(s, deadline, *failed);
          opening_failed = !c.ok() && !IsBadConn(c.error());
          if (!c.ok()) return c.error();
          return fn(std::move(*c));
        };
        // No retry on another connection once one has been used: the statement belongs on it.
        // Before that, the connection is any of the pool's, retried like theirs.
        if (pin->Settled()) return pinned(Strategy::kCachedOrNew);
        return pool->Retry(pinned);
      }
      return pool->Retry([&](Strategy s) -> Result<T> {
        auto c = pool->Get(s, deadline, *failed);
        opening_failed = !c.ok();
        if (!c.ok()) return c.error();
        return fn(std::move(*c));
      });
    }();
    if (r.ok()) return r;
    const Error& e = r.error();
    outcomes->NoteDeadline(e);
    if (opening_failed && !base::IsDeadlineExceeded(e)) failed->Note(target(), e);
    if (!base::IsDeadlineExceeded(e) && ConnectionFailure(e)) outcomes->connection_failed = true;
    return r;
  }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::Open(std::string_view driver, std::string dsn) {
  if (driver != "velmora" && driver != "feldra") {
    return Error("sql: unknown driver " + gotext::Quote(driver) + " (forgotten import?)");
  }
  // Refuse a connection string that cannot work before any connection is needed.
  if (auto cfg = ParseConfig(dsn); !cfg.ok()) return cfg.error();
  auto impl = std::make_unique<Impl>();
  impl->pool = std::make_shared<Pool>(std::move(dsn));
  // This handle lives as long as the process: a failed log-in must not stand for later ones.
  impl->failed = std::make_shared<FailedConnects>(false);
  return std::make_shared<DB>(std::move(impl));
}

void DB::SetMaxOpenConns(int n) {
  impl_->pool->SetMaxOpen(n);
}

std::shared_ptr<DB> DB::WithDeadline(base::Deadline deadline) const {
  auto impl = std::make_unique<Impl>();
  impl->pool = impl_->pool;
  impl->pin = impl_->pin;
  impl->deadline = std::move(deadline);
  impl->failed = std::make_shared<FailedConnects>(true);
  return std::make_shared<DB>(std::move(impl));
}

std::shared_ptr<DB> DB::WithOwnOutcome() const {
  auto impl = std::make_unique<Impl>();
  impl->pool = impl_->pool;
  impl->pin = impl_->pin;
  impl->deadline = impl_->deadline;
  impl->failed = impl_->failed;
  return std::make_shared<DB>(std::move(impl));
}

std::shared_ptr<DB> DB::Pinned(std::string database) const {
  auto impl = std::make_unique<Impl>();
  impl->pool = impl_->pool;
  // A pin of the pool's own database was made without naming it.
  const bool same = impl_->pin && (database.empty() || database == Database());
  impl->pin = same ? impl_->pin : std::make_shared<Pin>(impl_->pool, std::move(database));
  impl->deadline = impl_->deadline;
  impl->failed = impl_->failed;
  // On the pool's own database its statements are this handle's work on one connection: what
  // they meet, this handle met. Another database's failures are noted apart.
  if (same || impl->pin->database().empty()) impl->outcomes = impl_->outcomes;
  return std::make_shared<DB>(std::move(impl));
}

void DB::DiscardPinned() {
  if (impl_->pin) impl_->pin->DiscardAtEnd();
}

std::string DB::Database() const {
  if (impl_->pin && !impl_->pin->database().empty()) return impl_->pin->database();
  return impl_->pool->Database();
}

const base::Deadline& DB::deadline() const {
  return impl_->deadline;
}

DB::Outcome DB::outcome() const {
  const Outcomes& o = *impl_->outcomes;
  return Outcome{o.deadline_exceeded.load(std::memory_order_relaxed),
                 o.stream_broken.load(std::memory_order_relaxed),
                 o.connection_failed.load(std::memory_order_relaxed)};
}

bool DB::IsConnectionFailure(const Error& e) const {
  return impl_->ConnectionFailure(e);
}

Status DB::Ping() {
  Impl& h = *impl_;
  const std::shared_ptr<ConnHome> home = h.home();
  auto r = h.Run<std::monostate>([&](std::unique_ptr<Conn> c) -> Result<std::monostate> {
    Status st = c->Ping();
    home->Put(std::move(c));
    if (!st.ok()) return st.error();
    return std::monostate{};
  });
  if (!r.ok()) return std::move(r).error();
  return {};
}

Result<std::string> DB::ServerVersion() {
  Impl& h = *impl_;
  const std::shared_ptr<ConnHome> home = h.home();
  return h.Run<std::string>([&](std::unique_ptr<Conn> c) -> Result<std::string> {
    std::string v = c->server_version();
    // Back on top of the idle ones: the next statement takes this same connection.
    home->Put(std::move(c));
    return v;
  });
}

Result<Rows> DB::Query(std::string_view sql, const std::vector<std::string>& args) {
  return impl_->Statement(sql, args, !args.empty());
}

Result<Rows> DB::QueryExtended(std::string_view sql, const std::vector<std::string>& args) {
  return impl_->Statement(sql, args, true);
}

Result<std::vector<DB::ColumnInfo>> DB::Describe(std::string_view sql) {
  Impl& h = *impl_;
  const std::shared_ptr<ConnHome> home = h.home();
  using Out = std::vector<ColumnInfo>;
  return h.Run<Out>([&](std::unique_ptr<Conn> c) -> Result<Out> {
    Status st = c->Describe(sql);
    Out out;
    if (st.ok()) {
      for (const auto& col : c->columns()) out.push_back({col.name, col.type_oid});
    }
    home->Put(std::move(c));
    if (!st.ok()) return st.error();
    return out;
  });
}

Result<Rows> DB::Impl::Statement(std::string_view sql, const std::vector<std::string>& args,
                                 bool extended) {
  Impl& h = *this;
  std::vector<std::optional<std::string>> params(args.begin(), args.end());
  const std::shared_ptr<ConnHome> home = h.home();
  return h.Run<Rows>([&](std::unique_ptr<Conn> conn) -> Result<Rows> {
    Status st =
        conn->Start(sql, extended ? &params : nullptr, std::exchange(h.while_waiting, nullptr));
    if (!st.ok()) {
      home->Put(std::move(conn));
      return st.error();
    }
    auto impl = std::make_unique<Rows::Impl>();
    impl->home = home;
    impl->outcomes = h.outcomes;
    for (const auto& col : conn->columns()) {
      impl->names.push_back(col.name);
      impl->types.push_back(col.type_oid);
    }
    impl->conn = std::move(conn);
    return Rows(std::move(impl));
  });
}

void DB::WhileWaiting(std::function<void()> work) {
  impl_->while_waiting = std::move(work);
}

Status DB::QueryRowInto(std::string_view sql, const std::vector<std::string>& args,
                        const std::vector<ScanDest>& dest) {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (auto err = rows->Err(); !err.ok()) return err;
    return NoRows();
  }
  if (auto st = rows->ScanInto(dest); !st.ok()) {
    rows->Close();
    return st;
  }
  return rows->CloseWithStatus();
}

}  // namespace velmora
