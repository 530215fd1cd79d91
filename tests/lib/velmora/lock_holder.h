// An open transaction that holds ACCESS EXCLUSIVE on a table, on a connection of its own, so
// that statements of other sessions on that table wait until it is released.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velmora/conn.h"
#include "velmora/connect.h"

namespace vtest {

class LockHolder {
 public:
  LockHolder(const std::string& dsn, const std::string& table) {
    auto cfg = velmora::ParseConfig(dsn);
    if (!cfg.ok()) {
      ADD_FAILURE() << cfg.error().message;
      return;
    }
    auto conn = velmora::Connect(**cfg);
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().message;
      return;
    }
    conn_ = std::move(*conn);
    if (!Run("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE")) conn_.reset();
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return conn_ != nullptr; }
  void Release() {
    if (!conn_) return;
    Run("ROLLBACK");
    conn_.reset();
  }

 private:
  bool Run(const std::string& sql) {
    auto st = conn_->Start(sql);
    if (st.ok()) st = conn_->Finish();
    if (!st.ok()) ADD_FAILURE() << sql << ": " << st.error().message;
    return st.ok();
  }
  std::unique_ptr<velmora::Conn> conn_;
};

}  // namespace vtest
