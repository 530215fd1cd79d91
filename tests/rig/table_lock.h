// A session of its own that holds ACCESS EXCLUSIVE on a table in an open transaction, so that
// other sessions' statements on that table wait for it.
#pragma once

#include <memory>
#include <string>

#include "rig/pg_cluster.h"
#include "rig/process.h"

namespace rig {

class TableLock {
 public:
  // Returns once the lock on `table` of `database` is held; fails the calling test
  // (ADD_FAILURE) when it is not.
  TableLock(PgCluster& cluster, const std::string& table, const std::string& database = "postgres");
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  bool held() const { return held_; }
  // Ends the holding session on the server (an idle backend would not notice its client go).
  void Release();

  static constexpr const char* kApp = "vx_lock_holder";

 private:
  PgCluster& cluster_;
  std::unique_ptr<Process> holder_;
  bool held_ = false;
};

}  // namespace rig
