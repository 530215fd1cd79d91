/*
 * Checks how a server's version is recognised and how that decides which statements the areas
 * send. Table-driven cases cover the parsing of version texts and the rule for a stock PostgreSQL;
 * real connections, some to schemas that imitate another server, cover reading the version. The
 * last test puts a scripted server, StatementsSeen, behind three areas and compares the full list
 * of statements received with the expected one, with or without the version question.
 */
#include "areas/server_version.h"

#include <gtest/gtest.h>

#include <mutex>

#include "areas/info.h"
#include "areas/pg_stat_activity.h"
#include "areas/pg_stat_bgwriter.h"
#include "lib/velmora/fake_server.h"
#include "src/areas/pg_stat_test_support.h"

namespace {

using areas_test::Cluster;

TEST(ServerVersion, MajorOfTheServerVersionText) {
  // The major is the run of digits that opens the text: "18beta1" gives 18, while a leading space
  // or letter gives 0. The last number would not fit a 64-bit integer and shows the cap.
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
  // The text decides and the number alone is not enough: 170002 beside a Velmora text gives 0. A
  // stock text begins with exactly "PostgreSQL " and a major from 13 to 18; the number is then
  // passed through unchanged.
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
  // The major is the number divided by 10000: 170002 gives 17.
  EXPECT_EQ(areas::Classify("PostgreSQL 17.2", 170002).major(), 17);
  EXPECT_TRUE(areas::Classify("PostgreSQL 17.2", 170002).AtLeast(17));
  EXPECT_FALSE(areas::Classify("PostgreSQL 17.2", 170002).AtLeast(18));
  // Comparing 0 with 0 would say yes, so AtLeast must also demand a stock server.
  EXPECT_FALSE(areas::ServerVersion{}.AtLeast(0)) << "not stock is no stock major";
}

// What the connection reads from the real server, and from views of the test's own that make it
// look like another server.
TEST(ServerVersion, ReadFromTheConnectionTheStatementsRunOn) {
  auto& c = Cluster();
  areas_test::MakeSchema(c, "sv_velmora", areas_test::VelmoraVersionDdl("sv_velmora"));
  areas_test::MakeSchema(c, "sv_pg17", areas_test::StockVersionDdl("sv_pg17", 170004));
  areas_test::MakeSchema(c, "sv_pg12", areas_test::StockVersionDdl("sv_pg12", 120020));
  // The first case expects this number back, so the test needs a real server of a major from 13 to
  // 18; for others the result would be 0.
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
    // Holds for the unreachable server as well: opening does not need a connection. The failure
    // appears when the version is read, and gives 0.
    ASSERT_TRUE(db);
    EXPECT_EQ(areas::ReadServerVersion(*db).num, k.want);
  }
}

// A scripted server that sends `server_version` at log-in (none when empty), answers the ping and
// fails every other statement, and keeps the statements it was sent.
class StatementsSeen {
 public:
  explicit StatementsSeen(std::string server_version)
      : listener_([this, v = std::move(server_version)](vtest::ServerSide& s, int) {
          if (!s.ReadStartup()) return;
          // The log-in reply in protocol order: authentication, parameters, key data, ready. With
          // an empty version the parameter is left out altogether, so the client learns of no
          // server_version.
          s.Send(vtest::AuthOk() + (v.empty() ? "" : vtest::ParamStatus("server_version", v)) +
                 vtest::ParamStatus("TimeZone", "UTC") + vtest::KeyData(1, 2) + vtest::Ready());
          // Ends when the client closes the connection or sends something other than a simple
          // query, such as the terminate message.
          while (auto m = s.Read()) {
            if (m->type != 'Q') return;
            // The query text in the message ends with a zero byte, which is cut off here.
            std::string sql = m->body.substr(0, m->body.find('\0'));
            {
              // The statement is recorded before the reply goes out, so a client that has its
              // answer will find it in Seen(). The inner scope releases the lock before sending.
              std::lock_guard lock(mu_);
              seen_.push_back(sql);
            }
            // The ping `;` is an empty query and gets the protocol's empty-query reply; the rest
            // get the error for an undefined table. Ready must follow either one, or the client
            // would keep waiting.
            s.Send((sql == ";" ? vtest::Msg('I', "")
                               : vtest::SimpleError("42P01", "relation does not exist")) +
                   vtest::Ready());
          }
        }) {}
  std::string Dsn() const { return listener_.Dsn(); }
  // Returns a copy made under the lock, as the listener may still be adding statements.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last so that it is built after the mutex and the list its handler uses, and destroyed
  // before them.
  vtest::FakeListener listener_;
};

// Velmora, and any server whose server_version names no stock major from 13 to 18, gets the
// statements written for it and nothing more; one that names such a major is asked its version
// first, and a failure of that question leaves the statements as they were.
TEST(ServerVersion, OnlyAServerNamingAStockMajorIsAskedAndVelmoraGetsItsStatements) {
  const std::string version_sql = "SELECT version(), current_setting('server_version_num')::int";
  // Statements are compared character by character, so spacing, case and the comment inside
  // by_state are part of what is expected.
  const std::string bgwriter_full =
      "SELECT COALESCE(checkpoints_timed, 0) as checkpoints_timed, COALESCE(checkpoints_req, 0) "
      "as checkpoints_req, COALESCE(checkpoint_write_time, 0) as checkpoint_write_time, "
      "COALESCE(checkpoint_sync_time, 0) as checkpoint_sync_time, COALESCE(buffers_checkpoint, "
      "0) as buffers_checkpoint, COALESCE(buffers_clean, 0) as buffers_clean, "
      "COALESCE(maxwritten_clean, 0) as maxwritten_clean, COALESCE(buffers_backend, 0) as "
      "buffers_backend, COALESCE(buffers_backend_fsync, 0) as buffers_backend_fsync, "
      "COALESCE(buffers_alloc, 0) as buffers_alloc, stats_reset FROM pg_stat_bgwriter";
  const std::string bgwriter_probe =
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'pg_stat_bgwriter'";
  const std::string by_state =
      "SELECT COALESCE(state, 'unknown') AS state, COUNT(*) as count FROM pg_stat_activity WHERE "
      "pid != pg_backend_pid()  -- \xe6\x8e\x92\xe9\x99\xa4\xe5\xbd\x93\xe5\x89\x8d\xe8\xbf\x9e"
      "\xe6\x8e\xa5\nGROUP BY state";
  const std::vector<std::string> info_after_version = {
      "SELECT COUNT(*) FROM pg_database WHERE NOT datistemplate;",
      "SELECT COUNT(*) FROM pg_stat_activity;",
      "SHOW max_connections;",
      "SELECT CASE WHEN state IS NULL THEN 'waiting' ELSE state END AS state, COUNT(*) FROM "
      "pg_stat_activity GROUP BY state;",
      "SELECT pg_postmaster_start_time();",
  };
  const struct Area {
    const char* name;
    void (*scrape)(velmora::DB&);
    std::vector<std::string> statements;  // on Velmora
    // An index into `statements`: 0 puts the question first, while 2 for info puts it after the
    // ping and `SELECT version();`, giving eight statements in all.
    size_t asked_at;                      // where the version question goes otherwise
  } areas[] = {
      {"bgwriter",
       [](velmora::DB& db) { (void)areas::ScrapePgStatBgwriter(db); },
       {bgwriter_full, bgwriter_probe},
       0},
      {"activity", [](velmora::DB& db) { (void)areas::ScrapePgStatActivity(db); }, {by_state}, 0},
      {"info", [](velmora::DB& db) { (void)areas::ScrapeVelmoraInfo(db); },
       [&] {
         std::vector<std::string> v = {";", "SELECT version();"};
         v.insert(v.end(), info_after_version.begin(), info_after_version.end());
         return v;
       }(),
       2},
  };
  // 12.20 and 19devel lie just outside the stock range, 13.0 and 18beta1 just inside it.
  const struct {
    const char* server_version;
    bool asked;
  } servers[] = {
      {"", false},        {"9.2.4", false}, {"12.20", false},
      {"19devel", false}, {"13.0", true},   {"17.2 (Debian 17.2-1)", true},
      {"18beta1", true},
  };
  for (const auto& a : areas) {
    for (const auto& sv : servers) {
      SCOPED_TRACE(std::string(a.name) + " on server_version \"" + sv.server_version + "\"");
      // A new server for each pair, so the recorded list starts empty.
      StatementsSeen server(sv.server_version);
      auto db = areas_test::Open(server.Dsn());
      ASSERT_TRUE(db);
      // The outcome of the scrape does not matter here, since its statements are answered with
      // errors; what counts is what was sent.
      a.scrape(*db);
      std::vector<std::string> want = a.statements;
      if (sv.asked)
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(a.asked_at), version_sql);
      // Order and length count too. For bgwriter on 13.0 the list is the version question, the
      // full query, then the probe; on 9.2.4 it is the last two.
      EXPECT_EQ(server.Seen(), want);
    }
  }
}

}  // namespace
