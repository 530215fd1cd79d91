/*
 * Checks the rig itself: a cluster with SSL on answers queries, also after a stop and restart, and
 * a shell command's exit status and two output streams come back separately.
 */
#include <gtest/gtest.h>
#include "rig/pg_cluster.h"
TEST(Rig, ClusterStartsAndAnswers) {
  rig::PgOptions o;
  o.ssl = true;
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Psql("SELECT 1+1"), "2");
  EXPECT_EQ(c->Psql("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'vx_%'"), "4");
  EXPECT_EQ(c->Psql("SHOW ssl"), "on");
  c->Stop();
  EXPECT_FALSE(c->running());
  ASSERT_TRUE(c->StartAgain());
  EXPECT_EQ(c->Psql("SELECT 3"), "3");
}
TEST(Rig, HttpAndProcess) {
  rig::RunResult r = rig::Shell("echo hi; echo err >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "err\n");
}
