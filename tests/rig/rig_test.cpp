/*
 * Exercises the rig against real PostgreSQL servers, and the rig's own failure messages. A typical
 * test fills rig::PgOptions, starts a cluster and asks the same server questions two ways: through
 * psql with the cluster's Psql and TryPsql, and through the exporter's driver with DriverValue.
 * The RigMajor tests run once for each major that rig::Majors() gives; the plain Rig tests cover
 * the table of majors, missing roots, child processes and clusters running side by side. Where the
 * rig is meant to fail the calling test, EXPECT_NONFATAL_FAILURE catches that failure and checks
 * its text.
 */
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig/pg_cluster.h"
#include "rig/pg_standby.h"
#include "rig/table_lock.h"
#include "velmora/db.h"

namespace {

// The mount points in a mountinfo file (as its process sees them) under `dir`, or at it.
std::vector<std::string> MountPoints(const std::string& mountinfo, const std::string& dir) {
  // A file that cannot be opened yields an empty list, the same answer as a process with no mounts
  // under `dir`.
  std::vector<std::string> out;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The mount point is the fifth field of a mountinfo line; the four before it are read only to
    // get past them.
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // The slash keeps siblings out: for "/dev" this takes "/dev" and "/dev/shm" but not
    // "/devices".
    if (point == dir || point.starts_with(dir + "/")) out.push_back(point);
  }
  return out;
}

// A one-value statement through the exporter's driver, or the driver's error.
std::string DriverValue(const std::string& dsn, const std::string& sql) {
  // Both failures come back as text, starting "open failed: " or "error: ", so a failed comparison
  // in a test prints the driver's own message.
  auto db = velmora::DB::Open("velmora", dsn + " connect_timeout=10");
  if (!db.ok()) return "open failed: " + db.error().message;
  std::string v;
  auto st = db.value()->QueryRow(sql, {}, &v);
  if (!st.ok()) return "error: " + st.error().message;
  return v;
}

TEST(Rig, MajorsAreThoseOfTheTable) {
  std::vector<int> table;
  std::ifstream in(std::string(VX_SOURCE_DIR) + "/tests/rig/pg_majors");
  ASSERT_TRUE(in);
  for (std::string line; std::getline(in, line);) {
    // Lines that do not start with a digit are skipped, and std::stoi stops at the first character
    // after the number. The cast is needed because isdigit is undefined for negative char values.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      table.push_back(std::stoi(line));
    }
  }
  // Sorting makes the order of lines in the table irrelevant; rig::Majors() is expected in
  // ascending order.
  std::sort(table.begin(), table.end());
  EXPECT_EQ(rig::Majors(), table);
  // This machine's 15 and at least one major from a root.
  EXPECT_GE(table.size(), 2u);
  EXPECT_NE(std::find(table.begin(), table.end(), 15), table.end());
}

TEST(Rig, AMajorNotInTheTableFailsTheTest) {
  std::unique_ptr<rig::PgCluster> c;
  // The macro wants exactly one non-fatal failure containing the text: none, or a second one,
  // fails this test. `c` lives outside the block so that the null result can be checked
  // afterwards.
  EXPECT_NONFATAL_FAILURE(
      {
        rig::PgOptions o;
        o.major = 12;
        c = rig::PgCluster::Start(o);
      },
      "PostgreSQL 12 is not one of the rig's majors");
  EXPECT_EQ(c, nullptr);
}

TEST(Rig, AMissingRootFailsTheTestNamingItAndTheScriptThatBuildsIt) {
  for (int major : rig::Majors()) {
    SCOPED_TRACE(major);
    const auto here = rig::PgServer::Find(major);
    ASSERT_TRUE(here);
    if (here->root().empty()) continue;  // this machine's own package
    std::optional<rig::PgServer> found;
    EXPECT_NONFATAL_FAILURE(found = rig::PgServer::FindIn(major, "/nonexistent/vx-pgroot-"),
                            "has no root at /nonexistent/vx-pgroot-");
    EXPECT_FALSE(found.has_value());
    // The macro checks one substring at a time, so a second call is made to look at the other part
    // of the message.
    EXPECT_NONFATAL_FAILURE(rig::PgServer::FindIn(major, "/nonexistent/vx-pgroot-"),
                            "build it with `bash scripts/pg_roots` as root");
  }
}

TEST(Rig, HttpAndProcess) {
  // Writes to both streams and exits non-zero, to show that the streams are kept apart and the
  // script's status comes through.
  rig::RunResult r = rig::Shell("echo hi; echo err >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "err\n");
}

// Holds no state of its own; the parameter is the PostgreSQL major, and each test starts its own
// clusters.
class RigMajor : public ::testing::TestWithParam<int> {};

TEST_P(RigMajor, ClusterStartsAnswersWithItsMajorAndRestarts) {
  rig::PgOptions o;
  o.major = GetParam();
  o.ssl = true;
  o.conf = {"work_mem = 5MB"};
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->major(), GetParam());
  // Integer division drops the minor version: 150004 / 10000 is 15.
  EXPECT_EQ(c->Psql("SELECT current_setting('server_version_num')::int / 10000"),
            std::to_string(GetParam()));
  EXPECT_EQ(c->Psql("SELECT 1+1"), "2");
  // The backslash makes LIKE take the underscore literally instead of as a wildcard, and ORDER BY
  // inside the aggregate makes the list comparable as one string.
  EXPECT_EQ(c->Psql("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE "
                    "rolname LIKE 'vx\\_%'"),
            "vx_md5,vx_monitor,vx_password,vx_scram,vx_trust");
  EXPECT_EQ(c->Psql("SHOW work_mem"), "5MB");
  // Made alike on every major, whatever its initdb's defaults.
  EXPECT_EQ(c->Psql("SHOW data_checksums"), "off");
  EXPECT_EQ(c->Psql("SELECT datcollate FROM pg_database WHERE datname = current_database()"),
            "C.UTF-8");
  EXPECT_EQ(c->Psql("SHOW server_encoding"), "UTF8");

  // TLS, checked against the cluster's own CA and the certificate's name.
  EXPECT_EQ(c->Psql("SHOW ssl"), "on");
  // verify-full also checks the host name, hence "localhost" here. The row of pg_stat_ssl is the
  // session's own, and the cast to text spells the boolean "true", where psql would print "t".
  EXPECT_EQ(DriverValue("host=localhost port=" + std::to_string(c->port()) +
                            " user=vx_trust dbname=postgres sslmode=verify-full sslrootcert=" +
                            c->ca_cert(),
                        "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
            "true");

  // A reload takes a changed file.
  std::ofstream(c->data_dir() + "/postgresql.conf", std::ios::app) << "work_mem = 7MB\n";
  // The temporary stream above is closed at the end of its statement, so the new line is on disk
  // before the reload. It wins over the 5MB set at the start because PostgreSQL takes the last of
  // repeated settings.
  c->Reload();
  // The server rereads its files some time after the signal, so the value is polled rather than
  // read once.
  EXPECT_TRUE(rig::Process::WaitFor([&] { return c->Psql("SHOW work_mem") == "7MB"; },
                                    std::chrono::seconds(30)));

  // Kept from before the stop, to show that StartAgain comes back on the same port.
  const int port = c->port();
  c->Stop();
  EXPECT_FALSE(c->running());
  EXPECT_NE(c->TryPsql("SELECT 1").status, 0);
  ASSERT_TRUE(c->StartAgain());
  EXPECT_EQ(c->port(), port);
  EXPECT_EQ(c->Psql("SELECT 3"), "3");
}

TEST_P(RigMajor, RolesLogInWithTheirMethodsAndStoredPasswords) {
  struct Case {
    std::string encryption;  // PgOptions::password_encryption
    std::string monitor;     // how vx_monitor's password is stored
  };
  // An empty setting leaves the major's default in force, so what is expected for vx_monitor is
  // worked out from DefaultPasswordEncryption.
  const Case cases[] = {
      {"", rig::DefaultPasswordEncryption(GetParam()) == "md5" ? "md5" : "SCRAM-SHA-256"},
      {"md5", "md5"},
      {"scram-sha-256", "SCRAM-SHA-256"}};
  // Only vx_monitor's stored form follows the setting; vx_md5, vx_password and vx_scram are
  // expected in the same form in all three rounds. vx_trust has no stored password, so the IS NOT
  // NULL filter leaves it out.
  for (const Case& k : cases) {
    SCOPED_TRACE("password_encryption " + k.encryption);
    rig::PgOptions o;
    o.major = GetParam();
    o.password_encryption = k.encryption;
    auto c = rig::PgCluster::Start(o);
    ASSERT_TRUE(c);
    // md5 hashes are "md5" and 32 hex digits; SCRAM ones "SCRAM-SHA-256$..."
    EXPECT_EQ(
        c->Psql("SELECT string_agg(rolname || ':' || CASE WHEN rolpassword ~ '^md5[0-9a-f]{32}$' "
                "THEN 'md5' ELSE split_part(rolpassword, '$', 1) END, ',' ORDER BY rolname) "
                "FROM pg_authid WHERE rolname LIKE 'vx\\_%' AND rolpassword IS NOT NULL"),
        "vx_md5:md5,vx_monitor:" + k.monitor + ",vx_password:md5,vx_scram:SCRAM-SHA-256");
    // Membership in pg_monitor does not depend on the password setting either, so the same two
    // roles are expected each time.
    EXPECT_EQ(
        c->Psql("SELECT string_agg(r.rolname, ',' ORDER BY r.rolname) FROM pg_auth_members "
                "m JOIN pg_roles r ON r.oid = m.member WHERE m.roleid = 'pg_monitor'::regrole "
                "AND r.rolname LIKE 'vx\\_%'"),
        "vx_monitor,vx_scram");

    struct Login {
      std::string user, password;
    };
    const Login driver_logins[] = {
        {"vx_trust", ""}, {"vx_password", "pw-secret"}, {"vx_md5", "md5-secret"}};
    for (const Login& l : driver_logins) {
      EXPECT_EQ(DriverValue(c->Dsn(l.user, l.password), "SELECT current_user::text"), l.user);
      // vx_trust logs in without a password, so there is no wrong one to try for it.
      if (!l.password.empty()) {
        EXPECT_NE(DriverValue(c->Dsn(l.user, "wrong"), "SELECT current_user::text"), l.user)
            << l.user << " logged in with a wrong password";
      }
    }
    // The roles whose passwords may be SCRAM, through psql (whose client knows every method).
    const Login psql_logins[] = {{"vx_monitor", "mon-secret"}, {"vx_scram", "scram-secret"}};
    for (const Login& l : psql_logins) {
      for (const std::string& pw : {l.password, std::string("wrong")}) {
        // Giving -h an address goes through TCP and so through the host lines of pg_hba.conf, not
        // the socket's. PGPASSWORD spares psql a prompt, which would have nobody to answer it.
        auto r = rig::RunCommand(
            {"psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(c->port()), "-U",
             l.user, "-d", "postgres", "-c", "SELECT current_user"},
            {{"PGPASSWORD", pw}, {"PGCONNECT_TIMEOUT", "10"}});
        if (pw == l.password) {
          EXPECT_EQ(r.status, 0) << l.user << ": " << r.err;
          // RunCommand leaves psql's trailing newline in place, unlike the text that Psql returns.
          EXPECT_EQ(r.out, l.user + "\n");
        } else {
          EXPECT_NE(r.status, 0) << l.user << " logged in with a wrong password";
          // The message is checked too, so that a server that cannot be reached does not pass for
          // a refused password.
          EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
        }
      }
    }
  }
}

TEST_P(RigMajor, HbaLinesGoFirstAndATableLockBlocksOthers) {
  rig::PgOptions o;
  o.major = GetParam();
  // The first matching line of pg_hba.conf decides, so this one must come before the rig's own to
  // turn vx_trust away; vx_md5 does not match it and falls through to the later lines.
  o.hba_first = {"host all vx_trust 127.0.0.1/32 reject"};
  // Makes the server log the "connection authorized" line looked for below.
  o.conf = {"log_connections = on"};
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  EXPECT_NE(DriverValue(c->Dsn("vx_trust"), "SELECT current_user::text").find("pg_hba.conf"),
            std::string::npos);
  EXPECT_EQ(DriverValue(c->Dsn("vx_md5", "md5-secret"), "SELECT current_user::text"), "vx_md5");
  // Both log-ins are in the server's log by the time the driver has its answer.
  const std::string log = c->ServerLog();
  EXPECT_NE(log.find("pg_hba.conf rejects connection for host \"127.0.0.1\", user \"vx_trust\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("connection authorized: user=vx_md5 database=postgres"), std::string::npos)
      << log;

  c->Psql("CREATE TABLE locked(v int)");
  // The timeout turns waiting into a quick error; without it the read would wait on a holder that
  // sleeps for an hour.
  const std::string read = "SET lock_timeout = '200ms'; SELECT count(*) FROM locked";
  {
    rig::TableLock lock(*c, "locked");
    ASSERT_TRUE(lock.held());
    auto r = c->TryPsql(read);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("lock timeout"), std::string::npos) << r.err;
    lock.Release();
    EXPECT_EQ(c->Psql(read), "0");
  }
  // A lock in another database holds there only.
  c->Psql("CREATE DATABASE other");
  // The same table name now exists in both databases, so the reads below differ only in where they
  // run.
  c->Psql("CREATE TABLE locked(v int)", "other");
  {
    rig::TableLock lock(*c, "locked", "other");
    ASSERT_TRUE(lock.held());
    auto r = c->TryPsql(read, "other");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("lock timeout"), std::string::npos) << r.err;
    // Runs in the default database while the lock is held in "other", and so must not wait.
    EXPECT_EQ(c->Psql(read), "0");
  }
  // The lock was released by the destructor at the end of the block, with no call to Release.
  EXPECT_EQ(c->Psql(read, "other"), "0");
}

// Sessions report their statistics with a delay, so the counts are polled after a flush. Of the
// inserted values 1 to 7 only 6 is both even and above 5, which is why just the sixth line of
// output is "t".
TEST_P(RigMajor, ASessionsStatisticsAreSeenAfterItFlushedThem) {
  rig::PgOptions o;
  o.major = GetParam();
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  c->Psql("CREATE TABLE counted(v int)");
  // The statement's own output comes back, not the flush's.
  EXPECT_EQ(c->PsqlFlushing("INSERT INTO counted SELECT generate_series(1, 7) RETURNING v % 2 = 0 "
                            "AND v > 5"),
            "f\nf\nf\nf\nf\nt\nf");
  EXPECT_TRUE(c->WaitForStatistics(
      "SELECT n_tup_ins = 7 FROM pg_stat_user_tables WHERE relname = 'counted'"));
  // Statements that refuse a transaction block are flushed as well.
  EXPECT_EQ(c->PsqlFlushing("VACUUM counted"), "");
  // vacuum_count counts manual runs only; autovacuum has a counter of its own and cannot disturb
  // the 1.
  EXPECT_TRUE(c->WaitForStatistics(
      "SELECT vacuum_count = 1 FROM pg_stat_user_tables WHERE relname = 'counted'"));
  // A condition that never holds fails the test once its time is up.
  EXPECT_NONFATAL_FAILURE(
      c->WaitForStatistics("SELECT false", "postgres", std::chrono::milliseconds(300)),
      "statistics not seen within 300 ms");
}

TEST_P(RigMajor, AServerWhosePortIsTakenSaysSoAndStartsOnceItIsFree) {
  rig::PgOptions o;
  o.major = GetParam();
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  c->Stop();
  // Close-on-exec keeps the server started below from inheriting this socket, which would hold the
  // port even after the close here.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(c->port()));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // With the text the rig looks for to try another port on a first start.
  EXPECT_NONFATAL_FAILURE(c->StartAgain(), rig::kPortTaken);
  // The failed start must leave the cluster stopped but reusable, since StartAgain is called on it
  // once more.
  EXPECT_FALSE(c->running());
  close(holder);
  ASSERT_TRUE(c->StartAgain());
  EXPECT_EQ(c->Psql("SELECT 1"), "1");
}

TEST_P(RigMajor, StandbyStreamsFromItsPrimary) {
  rig::PgOptions o;
  o.major = GetParam();
  auto primary = rig::PgCluster::Start(o);
  ASSERT_TRUE(primary);
  // The table is made before the copy and its rows after it, so the rows can reach the standby
  // only by streaming.
  primary->Psql("CREATE TABLE streamed(v int)");
  auto standby = rig::PgStandby::Start(*primary);
  ASSERT_TRUE(standby);
  // Returns the raw output, newline included. The check inside is an EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  auto on_standby = [&](const std::string& sql) {
    auto r = standby->TryPsql(sql);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(on_standby("SELECT current_setting('server_version_num')::int / 10000"),
            std::to_string(GetParam()) + "\n");
  EXPECT_EQ(on_standby("SELECT pg_is_in_recovery()"), "t\n");
  primary->Psql("INSERT INTO streamed SELECT generate_series(1, 42)");
  // Replay runs behind the primary's commit, hence the polling. The sum of 1 to 42 is 42 * 43 / 2
  // = 903.
  EXPECT_TRUE(rig::Process::WaitFor(
      [&] { return standby->TryPsql("SELECT sum(v) FROM streamed").out == "903\n"; },
      std::chrono::seconds(30)));
  EXPECT_EQ(primary->Psql("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'"),
            "1");
}

TEST_P(RigMajor, MountsOfTheRootStayInTheServersNamespaceAndEndWithIt) {
  rig::PgOptions o;
  o.major = GetParam();
  auto c = rig::PgCluster::Start(o);
  ASSERT_TRUE(c);
  const std::string root = c->server().root();
  if (root.empty()) {
    // This machine's own package: no root, nothing mounted for it.
    EXPECT_EQ(c->ServerPath(c->dir()), c->dir());
    return;
  }
  EXPECT_TRUE(c->dir().starts_with(root + "/tmp/")) << c->dir();
  // ServerPath strips the root: with a root of /r, the directory /r/tmp/x is /tmp/x to the server.
  EXPECT_EQ(root + c->ServerPath(c->dir()), c->dir());
  // The server sees its mounts at its own root's paths; the test process sees none of them.
  const std::string theirs = "/proc/" + std::to_string(c->pid()) + "/mountinfo";
  // A process's mountinfo gives paths relative to its own root, so the server's mounts are looked
  // up without the root's prefix.
  auto seen = MountPoints(theirs, "/proc");
  auto dev = MountPoints(theirs, "/dev");
  seen.insert(seen.end(), dev.begin(), dev.end());
  for (const char* m : {"/proc", "/dev", "/dev/shm"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), m), seen.end()) << m << " is not mounted";
  }
  // Inside a chroot the root's own directory is a private mount of this namespace: only what
  // lies under it counts.
  auto under_root = [&] {
    auto points = MountPoints("/proc/self/mountinfo", root);
    std::erase(points, root);
    return points;
  };
  // Checked while the server still runs, to show that its mounts are not shared with this process,
  // and again after it has gone.
  EXPECT_EQ(under_root(), std::vector<std::string>{});
  c.reset();
  EXPECT_EQ(under_root(), std::vector<std::string>{});
  // Nothing is left mounted in the root: its proc is an empty directory again.
  EXPECT_FALSE(std::filesystem::exists(root + "/proc/self"));
}

// Runs every RigMajor test once for each major; the major becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Majors, RigMajor, testing::ValuesIn(rig::Majors()),
                         [](const testing::TestParamInfo<int>& i) {
                           // Test names may hold only letters, digits and underscores, so there is
                           // no space: "PostgreSQL15".
                           return "PostgreSQL" + std::to_string(i.param);
                         });

TEST(Rig, ClustersOfEveryMajorRunAtOnce) {
  // Sized up front so that each thread writes its own element: nothing is reallocated and no lock
  // is needed.
  std::vector<std::unique_ptr<rig::PgCluster>> clusters(rig::Majors().size());
  std::vector<std::thread> starts;
  for (size_t i = 0; i < clusters.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    starts.emplace_back([&, i] {
      rig::PgOptions o;
      o.major = rig::Majors()[i];
      clusters[i] = rig::PgCluster::Start(o);
    });
  }
  // Joined before any ASSERT can return, since destroying a thread that is still joinable ends the
  // program.
  for (auto& t : starts) t.join();
  for (size_t i = 0; i < clusters.size(); ++i) {
    ASSERT_TRUE(clusters[i]) << rig::Majors()[i];
  }
  // Starts only when all clusters are known to be up, so the queries run while every major is
  // running at once.
  for (size_t i = 0; i < clusters.size(); ++i) {
    EXPECT_EQ(clusters[i]->Psql("SELECT current_setting('server_version_num')::int / 10000"),
              std::to_string(rig::Majors()[i]));
    EXPECT_TRUE(clusters[i]->running());
  }
}

}  // namespace
