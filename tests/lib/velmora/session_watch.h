// For driver tests against a real server: a statement run for its effect, the backend a handle's
// next statement runs on, and a session of its own that sees the server's sessions as they are
// at this moment (no psql started in between, so a session left behind for a moment is seen).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rig/pg_cluster.h"
#include "velmora/db.h"

namespace vtest {

// Runs `sql` and reads whatever it returns.
inline base::Status Exec(velmora::DB& db, const std::string& sql) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
  }
  if (auto err = rows->Err(); !err.ok()) return err;
  return rows->CloseWithStatus();
}

// The backend the next statement of `db` runs on; 0 (and a failure) when it fails.
inline int64_t BackendPid(velmora::DB& db) {
  int64_t pid = 0;
  auto st = db.QueryRow("SELECT pg_backend_pid()", {}, &pid);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return pid;
}

// Quotes `name` as an SQL identifier.
inline std::string Ident(const std::string& name) {
  std::string q = "\"";
  for (char ch : name) {
    q += ch;
    if (ch == '"') q += '"';
  }
  return q + "\"";
}

class SessionWatch {
 public:
  explicit SessionWatch(const rig::PgCluster& cluster) {
    auto db = velmora::DB::Open("velmora",
                                cluster.Dsn("postgres") + " application_name=vx_session_watch");
    EXPECT_TRUE(db.ok()) << db.error().message;
    if (db.ok()) db_ = *db;
  }
  bool ok() const { return db_ != nullptr; }
  velmora::DB& db() { return *db_; }

  // Sessions in pg_stat_activity that meet `where` (SQL over its columns, with `args` as $1...);
  // -1 when the count fails.
  int64_t Count(const std::string& where, const std::vector<std::string>& args = {}) {
    int64_t n = -1;
    auto st = db_->QueryRow("SELECT count(*) FROM pg_stat_activity WHERE " + where, args, &n);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return st.ok() ? n : -1;
  }
  bool Alive(int64_t pid) { return Count("pid = $1::int", {std::to_string(pid)}) != 0; }
  int64_t InDatabase(const std::string& database) { return Count("datname = $1", {database}); }
  int64_t OfApp(const std::string& app) { return Count("application_name = $1", {app}); }
  // Ends the session of `pid` on the server and waits until it is gone.
  bool Kill(int64_t pid) {
    bool done = false;
    auto st = db_->QueryRow("SELECT pg_terminate_backend($1::int)", {std::to_string(pid)}, &done);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return done && rig::Process::WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<velmora::DB> db_;
};

}  // namespace vtest
