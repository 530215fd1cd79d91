// Throwaway PostgreSQL clusters for tests, of any of the rig's majors (Majors()), on 127.0.0.1
// and a private Unix socket directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/pg_server.h"
#include "rig/process.h"

namespace rig {

// Where this machine's PostgreSQL 15 programs live (the rig's default major; other majors'
// programs are reached through PgServer).
inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";
// The OS user this machine's server programs run as: postgres when we are root (they refuse
// root).
std::optional<std::string> ServerRunAs();
// A fresh directory under /tmp named after `prefix`, owned by that user; fails the calling test
// and returns "" on error.
std::string MakeServerDir(const std::string& prefix);
// What a server says when its TCP port was taken.
extern const char* const kPortTaken;

// How the roles with password_encryption's method store their passwords, unless a test chooses:
// as stock servers do, SCRAM from 14 on.
inline std::string DefaultPasswordEncryption(int major) {
  return major >= 14 ? "scram-sha-256" : "md5";
}

struct PgOptions {
  int major = 15;                      // one of Majors()
  std::vector<std::string> conf;       // extra postgresql.conf lines
  std::vector<std::string> hba_first;  // pg_hba.conf lines placed before the defaults
  bool ssl = false;                    // server certificate signed by the cluster's own CA
  // "md5" or "scram-sha-256": the server's password_encryption, so vx_monitor's and the
  // passwords that tests set; "" is DefaultPasswordEncryption(major).
  std::string password_encryption;
};

// Roles made in every cluster:
//   postgres      superuser, trust
//   vx_trust      trust over TCP
//   vx_password   password "pw-secret" stored as md5, method password (cleartext)
//   vx_md5        password "md5-secret" stored as md5, method md5
//   vx_monitor    password "mon-secret" stored by PgOptions::password_encryption, method md5
//                 (which takes SCRAM for a SCRAM password), member of pg_monitor
//   vx_scram      password "scram-secret" stored as SCRAM, method scram-sha-256, member of
//                 pg_monitor
// Paths are the test process's; a server in a root sees them without the root's prefix
// (ServerPath).
class PgCluster {
 public:
  // Starts a fresh cluster; fails the calling test (ADD_FAILURE) and returns null on error,
  // also when the major's server cannot be run here.
  static std::unique_ptr<PgCluster> Start(const PgOptions& opts = {});
  ~PgCluster();  // stops the server by PID and removes the cluster

  int major() const { return server_programs_.major(); }
  const PgServer& server() const { return server_programs_; }
  int port() const { return port_; }
  const std::string& socket_dir() const { return sock_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& dir() const { return dir_; }
  // The path the server sees for `path` (one under dir(), say, for its configuration).
  std::string ServerPath(const std::string& path) const { return server_programs_.Inside(path); }
  // Paths of the CA certificate and key when started with ssl.
  std::string ca_cert() const { return dir_ + "/ca.crt"; }
  std::string ca_key() const { return dir_ + "/ca.key"; }

  // Runs SQL through psql as `user` over the Unix socket; returns unaligned, tuples-only output
  // (fields separated by '|'), trailing newline removed. Fails the test on a psql error.
  std::string Psql(const std::string& sql, const std::string& db = "postgres",
                   const std::string& user = "postgres");
  // Like Psql but returns the RunResult without failing the test.
  RunResult TryPsql(const std::string& sql, const std::string& db = "postgres",
                    const std::string& user = "postgres");
  // A keyword=value connection string over TCP for the given role.
  std::string Dsn(const std::string& user, const std::string& password = "",
                  const std::string& db = "postgres") const;

  void Stop();        // fast shutdown, keeps the data
  bool StartAgain();  // starts it again on the same port, after Stop
  bool running() const;
  pid_t pid() const { return server_ ? server_->pid() : -1; }  // the postmaster's
  void Reload();  // pg_ctl reload, after editing the configuration
  // What the running server has written to its log (its standard error) since it last started;
  // a line is there once the server process that wrote it has gone on past it.
  std::string ServerLog() const;

  // Statistics as other sessions see them. PsqlFlushing runs `sql` like Psql and then, from 15,
  // has the same session flush the statistics it left (pg_stat_force_next_flush); before 15
  // they reach the collector whenever its messages arrive. WaitForStatistics polls `seen` (SQL
  // giving t, run in `db`) until it holds, for what a session, an ended one or the server's own
  // processes (the checkpointer, say) report in their own time; it fails the test after `timeout`.
  std::string PsqlFlushing(const std::string& sql, const std::string& db = "postgres");
  bool WaitForStatistics(const std::string& seen, const std::string& db = "postgres",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  explicit PgCluster(PgServer s) : server_programs_(std::move(s)) {}
  bool Init(const PgOptions& opts);
  // Starts the server and waits until it answers; else `why` gets its output.
  bool Launch(std::string* why);
  // psql with each of `commands` as a -c of its own, in one session.
  RunResult RunPsql(const std::vector<std::string>& commands, const std::string& db,
                    const std::string& user);
  PgServer server_programs_;
  std::string dir_, data_dir_, sock_dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace rig
