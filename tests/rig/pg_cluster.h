// Throwaway PostgreSQL 15 clusters for tests, on 127.0.0.1 and a private Unix socket directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/process.h"

namespace rig {

// Where the PostgreSQL 15 server programs live.
inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";
// The OS user the server programs run as: postgres when we are root (they refuse root).
std::optional<std::string> ServerRunAs();
// A fresh directory under /tmp named after `prefix`, owned by the server's user; fails the
// calling test and returns "" on error.
std::string MakeServerDir(const std::string& prefix);

struct PgOptions {
  std::vector<std::string> conf;       // extra postgresql.conf lines
  std::vector<std::string> hba_first;  // pg_hba.conf lines placed before the defaults
  bool ssl = false;                    // server certificate signed by the cluster's own CA
};

// Roles made in every cluster (password_encryption is md5, so both methods work):
//   postgres      superuser, trust
//   vx_trust      trust over TCP
//   vx_password   password "pw-secret", method password (cleartext)
//   vx_md5        password "md5-secret", method md5
//   vx_monitor    password "mon-secret", md5, member of pg_monitor
class PgCluster {
 public:
  // Starts a fresh cluster; fails the calling test (ADD_FAILURE) and returns null on error.
  static std::unique_ptr<PgCluster> Start(const PgOptions& opts = {});
  ~PgCluster();  // stops the server by PID and removes the cluster

  int port() const { return port_; }
  const std::string& socket_dir() const { return sock_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& dir() const { return dir_; }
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
  void Reload();  // pg_ctl reload, after editing the configuration

 private:
  PgCluster() = default;
  bool Init(const PgOptions& opts);
  std::string dir_, data_dir_, sock_dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace rig
