// The connection pool behind DB handles and the pinned connection of a pinned handle: where
// connections are opened, capped, kept idle, lent and closed. Internal to the driver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "velmora/conn.h"
#include "velmora/conn_config.h"
#include "velmora/connect.h"
#include "velmora/errors.h"
#include "velmora/failed_connects.h"

namespace velmora {

using base::Error;
using base::Result;

// Two tries that may take an idle connection, then one on a new connection.
inline constexpr int kBadConnRetries = 2;
inline constexpr size_t kMaxIdle = 2;

enum class Strategy { kCachedOrNew, kAlwaysNew };

// Where a connection lent to a statement goes back once the statement is done with it.
class ConnHome {
 public:
  virtual ~ConnHome() = default;
  virtual void Put(std::unique_ptr<Conn> c) = 0;
};

// The connections of one pool: opened on demand, at most max_open at once (0: no cap); at most
// kMaxIdle kept idle. Connections to other databases of the same server count against the same
// cap but are never kept idle.
class Pool final : public ConnHome {
 public:
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}
  ~Pool() {
    std::vector<std::unique_ptr<Conn>> idle, closing;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      closing.swap(closing_);
    }
  }

  void SetMaxOpen(int n) {
    {
      std::lock_guard lock(mu_);
      max_open_ = n > 0 ? n : 0;
    }
    cv_.notify_all();
  }

  const std::string& target() const { return dsn_; }

  // A connection whose reads and writes end by `deadline`. At the cap it waits for one to come
  // back or be closed, until the deadline. Where a new one is needed and `failed` holds the
  // failure of the last one tried, that failure is the answer.
  // What failures of new connections to `database` (empty: the pool's own) are noted under.
  std::string FailureKey(const std::string& database) const {
    if (database.empty()) return dsn_;
    std::string key = dsn_;
    key.append(1, '\0').append(database);
    return key;
  }

  // `database` empty: a connection to the pool's own database; otherwise always a new one to
  // that database, with the pool's settings and only the database replaced.
  Result<std::unique_ptr<Conn>> Get(Strategy strategy, const base::Deadline& deadline,
                                    const FailedConnects& failed,
                                    const std::string& database = {}) {
    if (!database.empty()) strategy = Strategy::kAlwaysNew;
    const std::optional<Error> replay = failed.Replay(FailureKey(database));
    std::unique_ptr<Conn> evicted;  // closed outside the lock
    {
      std::unique_lock lock(mu_);
      if (!WaitForRoom(lock, deadline)) return base::DeadlineExceeded();
      if (strategy == Strategy::kCachedOrNew && !idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        c->SetDeadline(deadline);
        return c;
      }
      if (replay) return *replay;
      if (max_open_ > 0 && open_ >= max_open_) {
        // A new connection is wanted at the cap: an idle one gives up its slot for it.
        evicted = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
      }
    }
    if (evicted) (void)evicted->Terminate(/*wait_for_server=*/true);
    evicted.reset();
    // Settings are read afresh for every connection: environment and files may have changed.
    auto cfg = ParseConfig(dsn_);
    if (!cfg.ok()) {
      Release();
      return cfg.error();
    }
    std::shared_ptr<const ConnConfig> use = *cfg;
    if (!database.empty()) {
      // The name travels as the start-up's database parameter, never through a connection string.
      auto own = std::make_shared<ConnConfig>(**cfg);
      own->database = database;
      use = std::move(own);
    }
    auto c = Connect(*use, deadline);
    if (!c.ok()) Release();
    return c;
  }

  void Put(std::unique_ptr<Conn> c) override {
    if (!c) return;
    if (!c->broken()) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(c));
        cv_.notify_one();
        return;
      }
    }
    // A broken connection is closed, never reused; so is one more than the idle ones kept.
    Discard(std::move(c));
  }

  // Closes a connection of the pool for good and frees its slot once the server has let go of
  // its session. The caller does not wait for that: the slot stays taken until then, and whoever
  // needs it at the cap waits for the hang-up instead.
  void Discard(std::unique_ptr<Conn> c) {
    if (!c) return;
    if (c->broken() || !c->SayTerminate().ok() || c->HungUp(base::Deadline::After({}))) {
      c.reset();
      Release();
      return;
    }
    // Those told before have mostly hung up by now: their slots are freed without waiting long.
    Reap(base::Deadline::After(kGlance));
    {
      std::lock_guard lock(mu_);
      closing_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  // The database the pool's connections log in to: the settings' own, else the user's name,
  // which the server takes for a missing one.
  std::string Database() const {
    auto cfg = ParseConfig(dsn_);
    if (!cfg.ok()) return {};
    return (*cfg)->database.empty() ? (*cfg)->user : (*cfg)->database;
  }

  // Runs `fn` with the retry rule for broken connections.
  template <class F>
  auto Retry(F fn) -> decltype(fn(Strategy::kCachedOrNew)) {
    for (int i = 0; i < kBadConnRetries; ++i) {
      auto r = fn(Strategy::kCachedOrNew);
      if (r.ok() || !IsBadConn(r.error())) return r;
    }
    auto r = fn(Strategy::kAlwaysNew);
    if (!r.ok() && IsBadConn(r.error()) && r.error().message != kBadConnText) {
      return BadConnFrom(r.error());
    }
    return r;
  }

 private:
  // How long a close already told is looked at when another one is told.
  static constexpr std::chrono::milliseconds kGlance{1};

  // Whether a connection may be had now: below the cap, or an idle one to take or give up its
  // slot. At the cap with connections still closing, their hang-ups are awaited first.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, const base::Deadline& deadline) {
    auto room = [&] { return max_open_ == 0 || open_ < max_open_ || !idle_.empty(); };
    while (!room()) {
      if (closing_.empty()) {
        // A connection closed meanwhile leaves its slot to be reaped here.
        if (!deadline.Wait(cv_, lock, [&] { return room() || !closing_.empty(); })) return false;
        continue;
      }
      if (deadline.Expired()) return false;
      lock.unlock();
      Reap(deadline);
      lock.lock();
    }
    return true;
  }

  // Frees the slots of the closing connections whose server has hung up by `by` (or whose grace
  // period ended); the others stay.
  void Reap(const base::Deadline& by) {
    std::vector<std::unique_ptr<Conn>> closing;
    {
      std::lock_guard lock(mu_);
      closing.swap(closing_);
    }
    std::vector<std::unique_ptr<Conn>> left;
    size_t freed = 0;
    for (auto& c : closing) {
      if (c->HungUp(by)) {
        c.reset();
        ++freed;
      } else {
        left.push_back(std::move(c));
      }
    }
    std::lock_guard lock(mu_);
    open_ -= static_cast<int>(freed);
    for (auto& c : left) closing_.push_back(std::move(c));
    if (freed > 0) cv_.notify_all();
  }

  // Frees the slot of a connection that is closed or was never opened.
  void Release() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  std::string dsn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // Told to terminate, each holding its slot until its server hangs up.
  std::vector<std::unique_ptr<Conn>> closing_;
  int open_ = 0;  // idle, lent out or being opened
  int max_open_ = 0;
};

// The one connection of a pinned handle: had from the pool at its first statement, lent to each
// statement in turn and given back (or, to another database, closed) when the last handle and
// rows sharing it are gone. A pinned connection that broke is not replaced: what was set on it
// is gone with it. One that breaks before any statement has used it had nothing set on it, so
// the next statement may take another.
class Pin final : public ConnHome {
 public:
  Pin(std::shared_ptr<Pool> pool, std::string database)
      : pool_(std::move(pool)),
        database_(std::move(database)),
        key_(pool_->FailureKey(database_)) {}
  ~Pin() override {
    if (!conn_) return;
    if (database_.empty() && !discard_) {
      pool_->Put(std::move(conn_));
    } else {
      pool_->Discard(std::move(conn_));
    }
  }

  void DiscardAtEnd() {
    std::lock_guard lock(mu_);
    discard_ = true;
  }
  const std::string& key() const { return key_; }
  const std::string& database() const { return database_; }

  // Whether a statement has used the pinned connection.
  bool Settled() {
    std::lock_guard lock(mu_);
    return settled_;
  }

  Result<std::unique_ptr<Conn>> Get(Strategy strategy, const base::Deadline& deadline,
                                    const FailedConnects& failed) {
    std::unique_lock lock(mu_);
    if (conn_) {
      auto c = std::move(conn_);
      lent_ = true;
      lock.unlock();
      c->SetDeadline(deadline);
      return c;
    }
    if (lent_) return Pq("the pinned connection is in use by another statement");
    if (had_) return BadConn();
    had_ = true;
    lent_ = true;
    lock.unlock();
    auto c = pool_->Get(strategy, deadline, failed, database_);
    if (!c.ok()) {
      std::lock_guard relock(mu_);
      lent_ = false;
    }
    return c;
  }

  void Put(std::unique_ptr<Conn> c) override {
    if (!c) return;
    if (c->broken()) {
      pool_->Discard(std::move(c));
      std::lock_guard lock(mu_);
      lent_ = false;
      if (!settled_) had_ = false;
      return;
    }
    std::lock_guard lock(mu_);
    conn_ = std::move(c);
    lent_ = false;
    settled_ = true;
  }

 private:
  std::shared_ptr<Pool> pool_;
  const std::string database_;
  const std::string key_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // between statements
  bool had_ = false;            // a connection was had (or tried for)
  bool lent_ = false;           // a statement holds it
  bool discard_ = false;        // closed at the end even when it is the pool's
  bool settled_ = false;        // a statement has used the connection
};

}  // namespace velmora
