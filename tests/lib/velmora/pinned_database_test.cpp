// Handles pinned to another database of the server, on every major the rig runs, over plain TCP
// and TLS: exactly the named database is reached, hostile names included, with every other
// setting of the pool; a missing database fails on its own; and once a connection is closed, its
// session has left the server, so that the database can be dropped and a role's connection limit
// is never met.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rig/pg_cluster.h"
#include "rig/process.h"
#include "session_watch.h"
#include "velmora/db.h"
#include "velmora/errors.h"
#include "velmora/server_error.h"

namespace {

using base::Deadline;
using namespace std::chrono_literals;
using velmora::DB;
using vtest::BackendPid;
using vtest::Exec;
using vtest::Ident;

class PinnedDatabase : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    rig::PgOptions o;
    o.major = GetParam();
    o.ssl = true;
    cluster_ = rig::PgCluster::Start(o);
    ASSERT_TRUE(cluster_);
    watch_ = std::make_unique<vtest::SessionWatch>(*cluster_);
    ASSERT_TRUE(watch_->ok());
    // In template1 too, so that every database made after has it.
    for (const char* db : {"template1", "postgres"}) cluster_->Psql(kBusyExit, db);
  }

  // The backend the next statement of `db` runs on, left with temporary tables to drop when it
  // ends: a session that takes a moment to leave the server, as one that did some work does.
  static int64_t BusyPid(DB& db) {
    int64_t pid = 0;
    auto st = db.QueryRow("SELECT vx_busy_exit()", {}, &pid);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return pid;
  }
  static constexpr const char* kBusyExit =
      "CREATE FUNCTION vx_busy_exit() RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
      "FOR i IN 1..100 LOOP "
      "EXECUTE format('CREATE TEMP TABLE IF NOT EXISTS vx_exit_%s (x int)', i); END LOOP; "
      "RETURN pg_backend_pid(); END $$";

  std::string Dsn(const std::string& app, bool tls, const std::string& user = "vx_trust",
                  const std::string& db = "postgres", const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(cluster_->port()) + " user=" + user +
           " dbname=" + db + " application_name=" + app +
           (tls ? " sslmode=require " : " sslmode=disable ") + extra;
  }
  std::shared_ptr<DB> Open(const std::string& dsn) const {
    auto db = DB::Open("velmora", dsn);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? *db : nullptr;
  }
  void CreateDatabase(const std::string& name) const {
    cluster_->Psql("CREATE DATABASE " + Ident(name));
  }

  std::unique_ptr<rig::PgCluster> cluster_;
  std::unique_ptr<vtest::SessionWatch> watch_;
};

// What a session says of where it is.
struct Where {
  std::string database, user, app, search_path, address;
  int64_t port = 0;
  bool ssl = false;
};

Where WhereIs(DB& db) {
  Where w;
  auto st = db.QueryRow(
      "SELECT current_database(), current_user, current_setting('application_name'), "
      "current_setting('search_path'), host(inet_server_addr()), inet_server_port(), "
      "(SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid())",
      {}, &w.database, &w.user, &w.app, &w.search_path, &w.address, &w.port, &w.ssl);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return w;
}

TEST_P(PinnedDatabase, ReachesExactlyTheNamedDatabaseWithEveryOtherSettingKept) {
  // Each would lead somewhere else if it were read as part of a connection string.
  const std::vector<std::string> names = {
      "x' host=127.0.0.2",
      "postgres://evil@127.0.0.2/x",
      "a b",
      "dbname=template1",
      "\"quoted\"",
      "bäse_データ",
      "back\\slash x",
      "sslmode=disable x=y",
  };
  for (const auto& name : names) CreateDatabase(name);
  const struct {
    std::string user, password;
  } users[] = {{"vx_trust", ""}, {"vx_md5", "md5-secret"}};
  for (bool tls : {false, true}) {
    for (const auto& u : users) {
      SCOPED_TRACE(u.user + (tls ? ", tls" : ", plain"));
      const std::string app = "vx_pin_names";
      auto db = Open(
          Dsn(app, tls, u.user, "postgres",
              "search_path=vx_a,vx_b" + (u.password.empty() ? "" : " password=" + u.password)));
      ASSERT_TRUE(db);
      EXPECT_EQ(db->Database(), "postgres");
      auto work = db->WithDeadline(Deadline::After(60s));
      for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto pinned = work->Pinned(name);
        EXPECT_EQ(pinned->Database(), name);
        const Where w = WhereIs(*pinned);
        EXPECT_EQ(w.database, name);
        EXPECT_EQ(w.user, u.user);
        EXPECT_EQ(w.app, app);
        EXPECT_EQ(w.search_path, "vx_a,vx_b");
        EXPECT_EQ(w.address, "127.0.0.1");
        EXPECT_EQ(w.port, cluster_->port());
        EXPECT_EQ(w.ssl, tls);
      }
      // The pool's own connections are untouched by it all.
      const Where own = WhereIs(*work);
      EXPECT_EQ(own.database, "postgres");
      EXPECT_EQ(own.user, u.user);
      EXPECT_EQ(own.search_path, "vx_a,vx_b");
      EXPECT_EQ(own.ssl, tls);
    }
  }
  // Without a database in the settings, the server takes the user's name, and so does Database.
  cluster_->Psql("CREATE DATABASE vx_trust");
  auto unnamed = Open("host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
                      " user=vx_trust sslmode=disable");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->Database(), "vx_trust");
  EXPECT_EQ(WhereIs(*unnamed).database, "vx_trust");
}

// A database that cannot be logged in to fails the statements that need it, and never those of
// the other: their failures are noted apart.
TEST_P(PinnedDatabase, MissingDatabaseFailsOnItsOwn) {
  const struct {
    const char* name;
    std::string pool_database, pinned_database;
    bool pinned_fails;
  } cases[] = {
      {"missing pinned database", "postgres", "vx_no_such_database", true},
      {"missing pool database", "vx_no_such_database", "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool: no idle connection stands in for a new one.
    auto db = Open(Dsn("vx_pin_missing", false, "vx_trust", c.pool_database));
    ASSERT_TRUE(db);
    auto work = db->WithDeadline(Deadline::After(60s));
    auto pinned = work->Pinned(c.pinned_database);
    DB& failing = c.pinned_fails ? *pinned : *work;
    DB& working = c.pinned_fails ? *work : *pinned;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first" : "again");
      std::string database;
      auto st = failing.QueryRow("SELECT current_database()", {}, &database);
      ASSERT_FALSE(st.ok()) << "logged in to " << database;
      EXPECT_TRUE(failing.IsConnectionFailure(st.error())) << st.error().message;
      if (round == 0 || !c.pinned_fails) {
        EXPECT_EQ(velmora::SqlState(st.error()), "3D000") << st.error().message;
      }
      database.clear();
      st = working.QueryRow("SELECT current_database()", {}, &database);
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(database, c.pinned_fails ? c.pool_database : c.pinned_database);
    }
    EXPECT_TRUE(failing.outcome().connection_failed);
    EXPECT_FALSE(working.outcome().connection_failed);
  }
}

// Every way the pool closes a working connection waits for the server: the session, though it
// has temporary tables to drop, is gone from pg_stat_activity the moment the close returns, and
// the database it was in can be dropped.
TEST_P(PinnedDatabase, ClosedConnectionsHaveLeftTheServer) {
  struct Case {
    const char* name;
    // Returns the backends the pool has closed; `other` is a database of the case's own.
    std::function<std::vector<int64_t>(DB& db, const std::string& other)> close;
  };
  const Case cases[] = {
      {"a pinned connection to another database ends",
       [](DB& db, const std::string& other) -> std::vector<int64_t> {
         auto pinned = db.Pinned(other);
         return {BusyPid(*pinned)};
       }},
      {"a discarded pinned connection of the pool",
       [](DB& db, const std::string&) -> std::vector<int64_t> {
         auto pinned = db.Pinned();
         const int64_t pid = BusyPid(*pinned);
         pinned->DiscardPinned();
         return {pid};
       }},
      {"an idle connection evicted at the cap",
       [](DB& db, const std::string& other) -> std::vector<int64_t> {
         db.SetMaxOpenConns(1);
         const int64_t idle = BusyPid(db);
         auto pinned = db.Pinned(other);
         const int64_t pid = BusyPid(*pinned);
         EXPECT_NE(pid, idle);
         return {idle, pid};
       }},
      {"a connection beyond the idle ones kept",
       [](DB& db, const std::string&) -> std::vector<int64_t> {
         // Three statements at once; the two that end first are kept idle, the last is closed.
         std::vector<velmora::Rows> open;
         std::vector<int64_t> pids;
         for (int i = 0; i < 3; ++i) {
           auto rows = db.Query("SELECT vx_busy_exit()");
           if (!rows.ok()) {
             ADD_FAILURE() << rows.error().message;
             return {};
           }
           int64_t pid = 0;
           EXPECT_TRUE(rows->Next());
           EXPECT_TRUE(rows->Scan(&pid).ok());
           pids.push_back(pid);
           open.push_back(std::move(*rows));
         }
         for (auto& rows : open) rows.Close();
         return {pids.back()};
       }},
  };
  int n = 0;
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", tls" : ", plain"));
      const std::string other = "vx_pin_drop_" + std::to_string(n++);
      CreateDatabase(other);
      const std::string app = "vx_pin_closed";
      auto db = Open(Dsn(app, tls));
      ASSERT_TRUE(db);
      const std::vector<int64_t> closed = c.close(*db, other);
      ASSERT_FALSE(closed.empty());
      // Closing does not wait for the server (the slot does): its sessions leave on their own.
      for (int64_t pid : closed) {
        ASSERT_NE(pid, 0);
        EXPECT_TRUE(
            rig::Process::WaitFor([&] { return !watch_->Alive(pid); }, std::chrono::seconds(5)))
            << "backend " << pid << " is still on the server";
      }
      EXPECT_TRUE(rig::Process::WaitFor([&] { return watch_->InDatabase(other) == 0; },
                                        std::chrono::seconds(5)));
      // Not FORCE: the server refuses while a session is in the database.
      EXPECT_TRUE(Exec(watch_->db(), "DROP DATABASE " + Ident(other)).ok());
      // The pool goes on with its own connections.
      EXPECT_NE(BackendPid(*db), 0);
    }
  }
}

// A role allowed one connection, a pool capped at one: going back and forth between the pool's
// database and another one takes each slot only once the server has let go of the last session.
TEST_P(PinnedDatabase, RoleConnectionLimitIsNeverMet) {
  cluster_->Psql("CREATE ROLE vx_one LOGIN CONNECTION LIMIT 1");
  CreateDatabase("vx_pin_limit");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto db = Open(Dsn("vx_pin_limit", tls, "vx_one"));
    ASSERT_TRUE(db);
    db->SetMaxOpenConns(1);
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE("round " + std::to_string(i));
      auto work = db->WithDeadline(Deadline::After(30s));
      std::string database;
      int64_t pid = 0;
      auto st = work->QueryRow("SELECT current_database(), vx_busy_exit()", {}, &database, &pid);
      ASSERT_TRUE(st.ok()) << velmora::SqlState(st.error()) << " " << st.error().message;
      EXPECT_EQ(database, "postgres");
      auto pinned = work->Pinned("vx_pin_limit");
      st = pinned->QueryRow("SELECT current_database(), vx_busy_exit()", {}, &database, &pid);
      ASSERT_TRUE(st.ok()) << velmora::SqlState(st.error()) << " " << st.error().message;
      EXPECT_EQ(database, "vx_pin_limit");
    }
    EXPECT_LE(watch_->Count("usename = 'vx_one'"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, PinnedDatabase, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& p) {
                           return "pg" + std::to_string(p.param);
                         });

}  // namespace
