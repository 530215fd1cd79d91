/*
 * Holds a table lock by running a psql child that locks inside BEGIN and then sleeps, while the
 * constructor polls pg_locks from other sessions until the lock shows.
 */
#include "rig/table_lock.h"

#include <gtest/gtest.h>

namespace rig {

TableLock::TableLock(PgCluster& cluster, const std::string& table, const std::string& database)
    : cluster_(cluster) {
  Process::Options o;
  o.argv = {"psql",
            "-X",
            "-q",
            "-h",
            cluster.socket_dir(),
            "-p",
            std::to_string(cluster.port()),
            "-U",
            "postgres",
            "-d",
            database,
            "-c",
            "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3600);"};
  // Becomes the session's application_name, by which Release finds it. Release ends every session
  // of the cluster with that name, so hold one lock per cluster at a time.
  o.env = {{"PGAPPNAME", kApp}};
  holder_ = std::make_unique<Process>(o);
  held_ = Process::WaitFor(
      [&] {
        // The table's name resolves in its own database.
        return cluster_.Psql(
                   "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' "
                   "AND database = (SELECT oid FROM pg_database WHERE datname = "
                   "current_database()) AND relation = '" +
                       table + "'::regclass",
                   database) == "1";
      },
      std::chrono::seconds(30));
  if (!held_) {
    ADD_FAILURE() << "no lock on " << table << " in " << database << ": " << holder_->Stderr();
  }
}

TableLock::~TableLock() {
  Release();
}

void TableLock::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release.
  if (!holder_) return;
  cluster_.TryPsql(std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                               "application_name = '") +
                   kApp + "'");
  holder_.reset();
  held_ = false;
}

}  // namespace rig
