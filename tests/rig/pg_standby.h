// A hot standby of a rig cluster, made with pg_basebackup -R and streaming from it.
#pragma once

#include <memory>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace rig {

class PgStandby {
 public:
  // Copies `primary` and starts the copy in recovery on a free port on 127.0.0.1; fails the
  // calling test and returns null on error.
  static std::unique_ptr<PgStandby> Start(const PgCluster& primary);
  ~PgStandby();  // stops the server by PID and removes its directory

  int port() const { return port_; }
  const std::string& socket_dir() const { return dir_; }
  // Runs SQL through psql as postgres over the Unix socket (tuples only, unaligned).
  RunResult TryPsql(const std::string& sql);

 private:
  PgStandby() = default;
  bool Init(const PgCluster& primary);
  std::string dir_, data_dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace rig
