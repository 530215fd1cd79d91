#include "areas/server_version.h"

#include <gtest/gtest.h>

#include "src/collector/pg_stat_test_support.h"

namespace {

using areas_test::Cluster;

TEST(ServerVersion, MajorOfTheServerVersionText) {
  const struct {
    const char* text;
    int major;
  } cases[] = {
      {"17.2 (Debian 17.2-1)", 17},
      {"18beta1", 18},
      {"13.16", 13},
      {"9.2.4", 9},
      {"15", 15},
      {"", 0},
      {"Velmora 3", 0},
      {" 17.2", 0},
      {"v17", 0},
      {"100000000000000000000", 10000},  // stops growing, never overflows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(areas::MajorOf(c.text), c.major) << c.text;
  }
}

TEST(ServerVersion, StockPostgresIsItsVersionTextAndANumberOfAKnownMajor) {
  const struct {
    const char* text;
    int64_t num;
    int64_t want;  // 0: not stock
  } cases[] = {
      {"PostgreSQL 13.16 (Debian 13.16-0+deb11u1) on x86_64-pc-linux-gnu", 130016, 130016},
      {"PostgreSQL 18.6 on x86_64-pc-linux-gnu", 180006, 180006},
      {"PostgreSQL 13.0", 130000, 130000},
      {"PostgreSQL 18.99", 189999, 189999},
      {"PostgreSQL 12.20", 120020, 0},
      {"PostgreSQL 19devel", 190000, 0},
      {"PostgreSQL 9.2.4 (Velmora 3.1.0 build 5be0b3a)", 90204, 0},
      {"Velmora 3.1.0 build 5be0b3a", 170002, 0},
      {"postgresql 17.2", 170002, 0},
      {"PostgreSQL17.2", 170002, 0},
      {"", 170002, 0},
  };
  for (const auto& c : cases) {
    const areas::ServerVersion v = areas::Classify(c.text, c.num);
    EXPECT_EQ(v.num, c.want) << c.text;
    EXPECT_EQ(v.stock(), c.want != 0) << c.text;
  }
  EXPECT_EQ(areas::Classify("PostgreSQL 17.2", 170002).major(), 17);
  EXPECT_TRUE(areas::Classify("PostgreSQL 17.2", 170002).AtLeast(17));
  EXPECT_FALSE(areas::Classify("PostgreSQL 17.2", 170002).AtLeast(18));
  EXPECT_FALSE(areas::ServerVersion{}.AtLeast(0)) << "not stock is no stock major";
}

// What the connection reads from the real server, and from views of the test's own that make it
// look like another server.
TEST(ServerVersion, ReadFromTheConnectionTheStatementsRunOn) {
  auto& c = Cluster();
  areas_test::MakeSchema(c, "sv_velmora", areas_test::VelmoraVersionDdl("sv_velmora"));
  areas_test::MakeSchema(c, "sv_pg17", areas_test::StockVersionDdl("sv_pg17", 170004));
  areas_test::MakeSchema(c, "sv_pg12", areas_test::StockVersionDdl("sv_pg12", 120020));
  const int64_t real = std::stoll(c.Psql("SHOW server_version_num"));
  const struct {
    const char* name;
    std::string dsn;
    int64_t want;
  } cases[] = {
      {"the real server", c.Dsn("postgres"), real},
      {"a server whose version() is not stock", areas_test::CompatDsn(c, "sv_velmora"), 0},
      {"stock 17", areas_test::CompatDsn(c, "sv_pg17"), 170004},
      {"a stock major before 13", areas_test::CompatDsn(c, "sv_pg12"), 0},
      {"unreachable",
       "host=127.0.0.1 port=" + std::to_string(rig::FreePort()) + " user=postgres sslmode=disable",
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto db = areas_test::Open(k.dsn);
    ASSERT_TRUE(db);
    EXPECT_EQ(areas::ReadServerVersion(*db).num, k.want);
  }
}

}  // namespace
