/*
 * Makes a hot standby of a running PgCluster: pg_basebackup copies the primary's data directory,
 * and a second server is started on the copy. Init borrows the programs and their user from the
 * primary, which must be up and accept replication over its socket. The standby counts as ready
 * once it answers on its own socket that it is in recovery. The destructor stops the server before
 * deleting its directory.
 */
#include "rig/pg_standby.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace rig {
std::unique_ptr<PgStandby> PgStandby::Start(const PgCluster& primary) {
  std::unique_ptr<PgStandby> s(new PgStandby());
  if (!s->Init(primary)) return nullptr;
  return s;
}

bool PgStandby::Init(const PgCluster& primary) {
  // The standby runs the primary's major, from the same place.
  const PgServer& programs = primary.server();
  dir_ = programs.MakeDir("vx-standby");
  if (dir_.empty()) return false;
  data_dir_ = dir_ + "/data";
  port_ = FreePort();
  // -R writes the standby signal file and the connection to the primary, without which the copy
  // would start as a server of its own. "-X stream" fetches the WAL written during the copy, and
  // "-c fast" avoids waiting for a spread-out checkpoint.
  auto backup =
      RunCommand(programs.Command("pg_basebackup",
                                  {"-D", programs.Inside(data_dir_), "-R", "-X", "stream", "-c",
                                   "fast", "--no-sync", "-h", programs.Inside(primary.socket_dir()),
                                   "-p", std::to_string(primary.port()), "-U", "postgres"}),
                 {}, std::nullopt, programs.StartAs());
  if (backup.status != 0) {
    ADD_FAILURE() << "pg_basebackup failed: " << backup.out << backup.err;
    return false;
  }
  // Later lines win over the primary's copied settings.
  std::ofstream(data_dir_ + "/postgresql.conf", std::ios::app)
      << "\nport = " << port_ << "\nunix_socket_directories = '" << programs.Inside(dir_)
      << "'\nlisten_addresses = '127.0.0.1'\nhot_standby = on\n";

  // As for the primary: a port taken before the server binds it is replaced by another.
  for (int attempt = 1;; ++attempt) {
    Process::Options o;
    o.argv = programs.Command("postgres", {"-D", programs.Inside(data_dir_)});
    o.run_as = programs.StartAs();
    server_ = std::make_unique<Process>(o);
    bool up = Process::WaitFor(
        [&] {
          if (!server_->Running()) return true;
          auto r = TryPsql("SELECT pg_is_in_recovery()");
          // The output still has its newline, "t\n", hence the prefix test.
          return r.status == 0 && r.out.starts_with("t");
        },
        std::chrono::seconds(60));
    if (up && server_->Running()) break;
    // Read before the reset, which drops the process.
    const std::string why = server_->Stderr();
    server_.reset();
    if (attempt == 5 || why.find(kPortTaken) == std::string::npos) {
      ADD_FAILURE() << "standby of PostgreSQL " << programs.major() << " did not start: " << why;
      return false;
    }
    port_ = FreePort();
    std::ofstream(data_dir_ + "/postgresql.conf", std::ios::app) << "port = " << port_ << "\n";
  }
  return true;
}

RunResult PgStandby::TryPsql(const std::string& sql) {
  return RunCommand({"psql", "-X", "-q", "-A", "-t", "-h", dir_, "-p", std::to_string(port_), "-U",
                     "postgres", "-d", "postgres", "-c", sql},
                    {{"PGCONNECT_TIMEOUT", "5"}, {"PGPASSWORD", ""}});
}

PgStandby::~PgStandby() {
  if (server_) {
    // Fast shutdown, as in PgCluster::Stop.
    server_->Signal(SIGINT);
    if (!server_->Wait(std::chrono::seconds(20))) server_->Stop(std::chrono::milliseconds(100));
    server_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace rig
