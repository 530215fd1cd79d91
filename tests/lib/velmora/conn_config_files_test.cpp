// Connection settings from the files a connection string may name: the service file and the
// password file.
#include <gtest/gtest.h>

#include <string>

#include "conn_env.h"
#include "velmora/conn_config.h"

namespace velmora {
namespace {

using vtest::HasParam;
using vtest::MustParse;
using vtest::Param;

// The service file lies where TestEnv's user has it by default, so a test needs only a service
// name. `env` is built from `home.path()`, so `home` must stay declared before it.
class ServiceTest : public ::testing::Test {
 protected:
  rig::TempDir home;
  Environment env = vtest::TestEnv(home);
  void SetUp() override {
    home.Write(".pg_service.conf",
               "# services\n"
               "[mon]\n"
               "host = svchost\n"
               "dbname=svcdb\n"
               "sslmode=disable\n"
               "application_name=svcapp\n"
               "[other]\n"
               "host=otherhost\n");
  }
};

// Each check has a different winner: sslmode is given by all three sources and comes out as the
// string's `allow`, the service's `svcdb` beats the environment's `envdb`, and the port stands
// only in the environment, so 6000 survives.
TEST_F(ServiceTest, StringBeatsServiceBeatsEnvironment) {
  env.vars = {{"PGSSLMODE", "require"}, {"PGDATABASE", "envdb"}, {"PGPORT", "6000"}};
  auto c = MustParse("service=mon sslmode=allow", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->settings.at("sslmode"), "allow");
  EXPECT_EQ(c->database, "svcdb");
  EXPECT_EQ(c->hosts, std::vector<std::string>{"svchost"});
  EXPECT_EQ(c->ports, std::vector<uint16_t>{6000});
  EXPECT_EQ(Param(*c, "application_name"), "svcapp");
  // The service file's `dbname` is stored under `database`, so it must not turn up among the
  // start-up parameters under its old name.
  EXPECT_FALSE(HasParam(*c, "dbname"));

  auto svc_wins = MustParse("service=mon", env);
  ASSERT_TRUE(svc_wins);
  EXPECT_EQ(svc_wins->settings.at("sslmode"), "disable");
}

TEST_F(ServiceTest, ServiceNamedByEnvironment) {
  env.vars = {{"PGSERVICE", "other"}};
  auto c = MustParse("sslmode=disable", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts, std::vector<std::string>{"otherhost"});
}

TEST_F(ServiceTest, ServiceFileNamedByEnvironmentOrString) {
  std::string elsewhere = home.Write("svc.conf", "[x]\nhost=fromfile\n");
  env.vars = {{"PGSERVICEFILE", elsewhere}};
  auto c = MustParse("service=x sslmode=disable", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts, std::vector<std::string>{"fromfile"});

  // Cleared so that the second parse can find the file only through the `servicefile` keyword.
  env.vars.clear();
  auto d = MustParse("service=x sslmode=disable servicefile=" + elsewhere, env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hosts, std::vector<std::string>{"fromfile"});
}

// channel_binding from each place a setting comes from, the nearer place winning; an invalid
// value is a connection-string error whatever place gave it; the driver keeps it to itself.
TEST_F(ServiceTest, EmptyServiceNameStillReadsTheFile) {
  // An empty service name counts as given: the lookup runs and fails, and the message ends with
  // the empty name. The password is masked even though the fault lies elsewhere.
  auto c = ParseConfigIn("service='' password=pw", env);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message,
            "cannot parse `service='' password=xxxxx`: failed to read service (unable to find "
            "service: )");
  auto d = ParseConfigIn("service=nope", env);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message,
            "cannot parse `service=nope`: failed to read service (unable to find service: nope)");
}

// Entries run from narrow to wide because the first matching line gives the password: alice on h2
// matches the third and the last entry and must get the third's. In a field, `\:` stands for a
// plain colon.
class PassFileLookupTest : public ::testing::Test {
 protected:
  rig::TempDir home;
  Environment env = vtest::TestEnv(home);
  void SetUp() override {
    home.Write(".pgpass",
               "# host:port:db:user:password\n"
               "db1:*:*:monitor:pw\\:with\\:colons\n"
               "localhost:5433:app:alice:socket-pw\n"
               "h2:5432:*:alice:second-host-pw\n"
               "*:*:*:alice:catch-all\n");
  }
  std::string PasswordFor(const std::string& dsn) {
    auto c = MustParse(dsn, env);
    // The marker keeps a failed parse apart from an empty password, which is the valid answer when
    // no entry matches.
    return c ? c->password : "<parse failed>";
  }
};

TEST_F(PassFileLookupTest, MatchingEntries) {
  // A socket directory is looked up as `localhost`, so `/run/sock` finds the second entry. For
  // `db1,h2` the lookup uses db1, whose own entry is for monitor, so alice falls to the catch-all.
  const std::pair<const char*, const char*> cases[] = {
      {"host=db1 port=1234 dbname=any user=monitor", "pw:with:colons"},
      {"host=db1 port=5432 user=monitor", "pw:with:colons"},
      {"host=/run/sock port=5433 dbname=app", "socket-pw"},  // user alice by default
      {"host=h2,db1 port=5432 user=alice", "second-host-pw"},
      {"host=db1,h2 port=5432 user=alice", "catch-all"},  // only the first host counts
      {"host=db1 port=5432 user=nobody", ""},
      {"host=x port=05432 user=alice dbname=q", "catch-all"},
  };
  for (const auto& [dsn, want] : cases) {
    EXPECT_EQ(PasswordFor(std::string(dsn) + " sslmode=disable"), want) << dsn;
  }
}

TEST_F(PassFileLookupTest, PortIsTheFirstHostsPortInDecimal) {
  // The keyword's `05433` is read as a number and looked up as `5433`, so the first line matches.
  // Looked up as written, it would return `wrong`.
  home.Write(".pgpass", "h:5433:*:alice:right\nh:05433:*:alice:wrong\n");
  EXPECT_EQ(PasswordFor("host=h port=05433 sslmode=disable"), "right");
}

TEST_F(PassFileLookupTest, GivenPasswordsWin) {
  EXPECT_EQ(PasswordFor("host=db1 user=monitor password=given sslmode=disable"), "given");
  env.vars["PGPASSWORD"] = "from-env";
  EXPECT_EQ(PasswordFor("host=db1 user=monitor sslmode=disable"), "from-env");
  // An explicitly empty password is still empty after merging, so the file is consulted.
  env.vars.clear();
  EXPECT_EQ(PasswordFor("host=db1 user=monitor password='' sslmode=disable"), "pw:with:colons");
}

TEST_F(PassFileLookupTest, OtherFileOrUnreadableFile) {
  std::string other = home.Write("other.pgpass", "*:*:*:*:other-file\n");
  EXPECT_EQ(PasswordFor("host=x passfile=" + other + " sslmode=disable"), "other-file");
  env.vars["PGPASSFILE"] = other;
  EXPECT_EQ(PasswordFor("host=x sslmode=disable"), "other-file");
  // PGPASSFILE still names a usable file here, so the empty result shows that a missing `passfile`
  // is neither an error nor a reason to fall back. The next line does the same with a directory.
  EXPECT_EQ(PasswordFor("host=x passfile=" + home.File("missing") + " sslmode=disable"), "");
  EXPECT_EQ(PasswordFor("host=x passfile=" + home.path() + " sslmode=disable"), "");
}

TEST_F(PassFileLookupTest, OverlongLineMakesTheWholeFileUnusable) {
  // A line of 65536 bytes voids the file even though an earlier line matches; with one byte less
  // the first entry is found.
  home.Write(".pgpass", "*:*:*:*:first\n" + std::string(64 * 1024, 'x') + "\n");
  EXPECT_EQ(PasswordFor("host=x sslmode=disable"), "");
  home.Write(".pgpass", "*:*:*:*:first\n" + std::string(64 * 1024 - 1, 'x') + "\n");
  EXPECT_EQ(PasswordFor("host=x sslmode=disable"), "first");
}

}  // namespace
}  // namespace velmora
