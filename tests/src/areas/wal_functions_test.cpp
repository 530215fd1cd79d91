// The WAL function names in the server's own form.
#include "areas/wal_functions.h"

#include <gtest/gtest.h>

namespace areas {
namespace {

TEST(WalFunctionsTest, OlderServersGetTheXlogNames) {
  struct Case {
    const char* sql;
    const char* xlog;
  } cases[] = {
      {"SELECT pg_current_wal_lsn()", "SELECT pg_current_xlog_location()"},
      {"SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())",
       "SELECT pg_xlog_location_diff(pg_last_xlog_receive_location(), "
       "pg_last_xlog_replay_location())"},
      {"CASE WHEN pg_last_wal_replay_lsn() = pg_last_wal_replay_lsn() THEN 0 END",
       "CASE WHEN pg_last_xlog_replay_location() = pg_last_xlog_replay_location() THEN 0 END"},
      // Only calls are renamed, not columns or texts that merely contain a name.
      {"SELECT restart_lsn, 'pg_current_wal_lsn' FROM pg_replication_slots",
       "SELECT restart_lsn, 'pg_current_wal_lsn' FROM pg_replication_slots"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InServerForm(c.sql, WalFunctions::kWal), c.sql);
    EXPECT_EQ(InServerForm(c.sql, WalFunctions::kXlog), c.xlog);
  }
}

}  // namespace
}  // namespace areas

#include "areas/pg_recovery.h"
#include "areas/pg_replication_slots.h"
#include "rig/pg_cluster.h"

namespace areas {
namespace {

// The statements reach the server in the form asked for: PostgreSQL 15 knows only the new names.
TEST(WalFunctionsTest, TheRecoveryAndSlotStatementsAreSentInTheProbedForm) {
  auto c = rig::PgCluster::Start();
  ASSERT_TRUE(c);
  auto db = velmora::DB::Open("velmora", c->Dsn("vx_monitor", "mon-secret"));
  ASSERT_TRUE(db.ok());
  auto probed = ProbeWalFunctions(**db);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(*probed, WalFunctions::kWal);

  EXPECT_TRUE(ScrapePgRecovery(**db, WalFunctions::kWal).second.ok());
  EXPECT_TRUE(ScrapePgReplicationSlots(**db, true, WalFunctions::kWal).second.ok());
  auto recovery = ScrapePgRecovery(**db, WalFunctions::kXlog).second;
  ASSERT_FALSE(recovery.ok());
  EXPECT_NE(recovery.error().message.find("pg_last_xlog_"), std::string::npos)
      << recovery.error().message;
  auto slots = ScrapePgReplicationSlots(**db, true, WalFunctions::kXlog).second;
  ASSERT_FALSE(slots.ok());
  EXPECT_NE(slots.error().message.find("xlog"), std::string::npos) << slots.error().message;
}

}  // namespace
}  // namespace areas
