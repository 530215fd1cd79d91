/*
 * Checks how a connection string, environment variables, a service file and built-in defaults
 * merge into one ConnConfig, and what is derived from it: hosts paired with ports, the connection
 * attempts, the logger, the start-up parameters and the LoginParams. Most tests parse through
 * MustParse with a TestEnv whose home is a temporary directory, so the machine's own settings stay
 * out. Two tests go through ParseConfig instead and read the real process environment, which
 * ScopedEnv changes and puts back. The TempDir must outlive the parse, as the environment holds
 * paths inside it.
 */
#include "velmora/conn_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>

#include "conn_env.h"
#include "velmora/connect.h"

namespace velmora {
namespace {

using vtest::HasParam;
using vtest::MustParse;
using vtest::Param;

TEST(DefaultsTest, EmptyStringGivesDefaults) {
  rig::TempDir home;
  rig::TempDir sockets;
  Environment env = vtest::TestEnv(home);
  // The probe takes the first directory that exists: the missing one is passed over, and `/tmp`
  // after the match is not used.
  env.socket_dirs = {home.File("missing"), sockets.path(), "/tmp"};
  auto c = MustParse("", env);
  ASSERT_TRUE(c);
  Settings want{{"host", sockets.path()},
                {"port", "5432"},
                {"user", "alice"},
                {"passfile", home.path() + "/.pgpass"},
                {"servicefile", home.path() + "/.pg_service.conf"},
                {"target_session_attrs", "any"},
                {"min_read_buffer_size", "8192"},
                {"cp_buffer_size", "65536"}};
  // Comparing the whole map also shows what is absent: sslmode, database and password get no
  // default entry.
  EXPECT_EQ(c->settings, want);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->database, "");
  EXPECT_EQ(c->cp_buffer_size, 65536);
  EXPECT_EQ(c->connect_timeout, 0);
  EXPECT_EQ(c->log, nullptr);
  EXPECT_TRUE(c->runtime_params.empty());
  // A socket directory is one plain attempt.
  ASSERT_EQ(c->attempts.size(), 1u);
  EXPECT_EQ(c->attempts[0].host, sockets.path());
  EXPECT_EQ(c->attempts[0].port, 5432);
  EXPECT_EQ(c->attempts[0].tls, nullptr);
}

// TestEnv's only socket directory does not exist, so the host falls back to `localhost`. With no
// sslmode the attempts follow `prefer`: first TLS without certificate checks, then plain.
TEST(DefaultsTest, NoSocketDirectoryMeansLocalhostWithPrefer) {
  rig::TempDir home;
  auto c = MustParse("", vtest::TestEnv(home));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->settings.at("host"), "localhost");
  ASSERT_EQ(c->attempts.size(), 2u);
  ASSERT_NE(c->attempts[0].tls, nullptr);
  EXPECT_EQ(c->attempts[0].tls->verify, TlsVerify::kNone);
  EXPECT_EQ(c->attempts[1].tls, nullptr);
}

// Both file paths are built from the user's home, so without an OS user they are left out of the
// settings rather than set to empty.
TEST(DefaultsTest, UnknownUserLeavesUserAndFilesUnset) {
  rig::TempDir home;
  Environment env = vtest::TestEnv(home);
  env.user.reset();
  auto c = MustParse("host=h", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->settings.count("user"), 0u);
  EXPECT_EQ(c->settings.count("passfile"), 0u);
  EXPECT_EQ(c->settings.count("servicefile"), 0u);
  EXPECT_EQ(c->MakeLoginParams().user, "");
}

struct EnvCase {
  const char* var;
  const char* key;
  const char* value;
};

// Values are kept as raw text and not checked at this stage, which is why missing files and an
// unknown service will do. PGDATABASE maps to `database`, the key under which `dbname` is also
// stored.
const EnvCase kEnvCases[] = {
    {"PGHOST", "host", "envhost"},
    {"PGPORT", "port", "6000"},
    {"PGDATABASE", "database", "envdb"},
    {"PGUSER", "user", "envuser"},
    {"PGPASSWORD", "password", "envpw"},
    {"PGPASSFILE", "passfile", "/env/pgpass"},
    {"PGAPPNAME", "application_name", "envapp"},
    {"PGCONNECT_TIMEOUT", "connect_timeout", "7"},
    {"PGSSLMODE", "sslmode", "disable"},
    {"PGSSLKEY", "sslkey", "/env/missing.key"},
    {"PGSSLCERT", "sslcert", "/env/missing.crt"},
    {"PGSSLROOTCERT", "sslrootcert", "/env/root.crt"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs", "read-write"},
    {"PGSERVICE", "service", "envsvc"},
    {"PGSERVICEFILE", "servicefile", "/env/svc.conf"},
    {"PGLOGGERLEVEL", "loggerLevel", "Debug"},
    {"PGCHANNELBINDING", "channel_binding", "require"},
};

TEST(EnvironmentTest, EachVariableSetsItsKeyword) {
  rig::TempDir home;
  for (const EnvCase& c : kEnvCases) {
    Environment env = vtest::TestEnv(home);
    env.vars[c.var] = c.value;
    Settings s = EnvironmentSettings(env);
    // Equality with a one-entry map proves that no other key and no default slips in with it.
    EXPECT_EQ(s, (Settings{{c.key, c.value}})) << c.var;
    env.vars[c.var] = "";
    EXPECT_TRUE(EnvironmentSettings(env).empty()) << c.var << " set to empty must not count";
  }
  Environment env = vtest::TestEnv(home);
  env.vars["PGOPTIONS"] = "-c x=1";  // not one of the driver's variables
  EXPECT_TRUE(EnvironmentSettings(env).empty());
}

// The user has three sources: `struser` from the string, `envuser` from PGUSER and `alice` from
// the OS user; the string's must win. PGPORT and PGCONNECT_TIMEOUT have no rival in the string, so
// they replace the defaults.
TEST(EnvironmentTest, StringOverridesEnvironmentOverridesDefaults) {
  rig::TempDir home;
  Environment env = vtest::TestEnv(home);
  env.vars = {{"PGHOST", "envhost"},    {"PGPORT", "6000"},       {"PGUSER", "envuser"},
              {"PGAPPNAME", "envapp"},  {"PGSSLMODE", "disable"}, {"PGCONNECT_TIMEOUT", "9"},
              {"PGHOSTADDR", "ignored"}};
  auto c = MustParse("host=strhost user=struser", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts, std::vector<std::string>{"strhost"});
  EXPECT_EQ(c->ports, std::vector<uint16_t>{6000});
  EXPECT_EQ(c->user, "struser");
  EXPECT_EQ(c->connect_timeout, 9);
  EXPECT_EQ(Param(*c, "application_name"), "envapp");
  // A TCP host gets two attempts by default, so a single plain one shows that PGSSLMODE was
  // applied.
  ASSERT_EQ(c->attempts.size(), 1u);
  EXPECT_EQ(c->attempts[0].tls, nullptr);  // sslmode from the environment
}

// An empty variable is dropped before merging. If it counted, the empty port would replace 5432
// and fail to parse.
TEST(EnvironmentTest, EmptyVariableKeepsTheDefault) {
  rig::TempDir home;
  Environment env = vtest::TestEnv(home);
  env.vars = {{"PGHOST", ""}, {"PGPORT", ""}};
  auto c = MustParse("", env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts, std::vector<std::string>{"localhost"});
  EXPECT_EQ(c->ports, std::vector<uint16_t>{5432});
}

// Sets a process environment variable for one scope and restores the old state.
class ScopedEnv {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not stay valid once
  // the variable changes. `name` is kept as a pointer and must outlive the object; the callers
  // pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  // A variable that was unset is removed again rather than set to empty, so that later code finds
  // the state it had before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvironmentTest, ProcessEnvironmentIsReadOnEveryParse) {
  std::optional<ScopedEnv> app(std::in_place, "PGAPPNAME", "first-app");
  ScopedEnv db("PGDATABASE", "envdb");
  auto first = ParseConfig("host=127.0.0.1 sslmode=disable");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(Param(**first, "application_name"), "first-app");
  EXPECT_EQ((*first)->database, "envdb");

  // Ending the first guard restores PGAPPNAME, so `again` saves the original state and not
  // `first-app`. The new value in the second parse shows that the environment is not cached.
  app.reset();
  ScopedEnv again("PGAPPNAME", "second-app");
  auto second = ParseConfig("host=127.0.0.1 sslmode=disable");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(Param(**second, "application_name"), "second-app");
}

TEST(EnvironmentTest, ProcessUserIsTheDefaultUser) {
  auto user = CurrentOsUser();
  ASSERT_TRUE(user.has_value());
  // PGUSER set to empty counts as unset, so a value from the machine running the test cannot hide
  // the OS user.
  ScopedEnv no_user("PGUSER", "");
  auto c = ParseConfig("host=127.0.0.1 sslmode=disable");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ((*c)->user, user->name);
  EXPECT_EQ((*c)->settings.at("passfile"), user->home + "/.pgpass");
}

TEST(HostPortTest, PortsPairWithHosts) {
  rig::TempDir home;
  // Ports pair with hosts by position. A host without a port of its own takes the first port, so
  // `a,b,c` with `1,2` gives c port 1 and not 2; ports beyond the last host are dropped.
  const struct {
    const char* dsn;
    std::vector<std::string> hosts;
    std::vector<uint16_t> ports;
  } cases[] = {
      {"host=a,b,c port=1,2 sslmode=disable", {"a", "b", "c"}, {1, 2, 1}},
      {"host=a,b port=7 sslmode=disable", {"a", "b"}, {7, 7}},
      {"host=a port=1,2,3 sslmode=disable", {"a"}, {1}},
      {"host=/s,b port=5,6 sslmode=disable", {"/s", "b"}, {5, 6}},
  };
  for (const auto& c : cases) {
    auto cfg = MustParse(c.dsn, vtest::TestEnv(home));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->hosts, c.hosts) << c.dsn;
    EXPECT_EQ(cfg->ports, c.ports) << c.dsn;
    // sslmode=disable yields one attempt per host, so attempts and hosts share the index.
    ASSERT_EQ(cfg->attempts.size(), c.hosts.size()) << c.dsn;
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ(cfg->attempts[i].host, c.hosts[i]);
      EXPECT_EQ(cfg->attempts[i].port, c.ports[i]);
    }
  }
}

// The attempt list per sslmode: "P" plain, "N" TLS without checks, "C" chain, "F" chain and name.
TEST(AttemptsTest, VariantsPerSslMode) {
  rig::TempDir home;
  std::string root = home.File("root.crt");
  // The root certificate must exist and be readable, because parsing loads it into `tls->roots`; a
  // self-signed one made on the spot serves. A failed openssl run stops the test here.
  ASSERT_EQ(rig::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=r -keyout " +
                       home.File("root.key") + " -out " + root + " 2>/dev/null")
                .status,
            0);
  auto kinds = [](const ConnConfig& c) {
    std::string s;
    for (const Attempt& a : c.attempts) {
      if (!a.tls) {
        s += 'P';
      } else {
        s += a.tls->verify == TlsVerify::kNone    ? 'N'
             : a.tls->verify == TlsVerify::kChain ? 'C'
                                                  : 'F';
      }
    }
    return s;
  };
  // A root certificate raises `require` from no checks to a chain check but leaves `prefer` as it
  // was. In the last row the socket host `/s` adds one plain attempt whatever the sslmode: PN for
  // a, P for /s, PN for b.
  const std::pair<std::string, std::string> cases[] = {
      {"sslmode=disable", "P"},
      {"sslmode=allow", "PN"},
      {"sslmode=prefer", "NP"},
      {"sslmode=''", "NP"},
      {"sslmode=require", "N"},
      {"sslmode=require sslrootcert=" + root, "C"},
      {"sslmode=verify-ca", "C"},
      {"sslmode=verify-ca sslrootcert=" + root, "C"},
      {"sslmode=verify-full", "F"},
      {"sslmode=prefer sslrootcert=" + root, "NP"},
      {"host=a,/s,b sslmode=allow", "PNPPN"},
  };
  for (const auto& [dsn, want] : cases) {
    std::string full = dsn.starts_with("host=") ? dsn : "host=h " + dsn;
    auto c = MustParse(full, vtest::TestEnv(home));
    ASSERT_TRUE(c);
    EXPECT_EQ(kinds(*c), want) << full;
  }
  auto c = MustParse("host=h1,h2 sslmode=verify-full sslrootcert=" + root, vtest::TestEnv(home));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->attempts.size(), 2u);
  // Each attempt carries the name of its own host, so h2's certificate is not checked against h1.
  EXPECT_EQ(c->attempts[0].tls->server_name, "h1");
  EXPECT_EQ(c->attempts[1].tls->server_name, "h2");
  EXPECT_EQ(c->attempts[0].tls->roots.size(), 1u);
}

TEST(NumbersTest, TimeoutsBuffersAndLoggerLevels) {
  rig::TempDir home;
  auto c = MustParse("connect_timeout=2 cp_buffer_size=0 loggerLevel=DEBUG", vtest::TestEnv(home));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->connect_timeout, 2);
  // An explicit 0 gives 65535, one less than the 65536 used when the keyword is absent.
  EXPECT_EQ(c->cp_buffer_size, 65535);
  ASSERT_NE(c->log, nullptr);
  EXPECT_TRUE(c->log->Enabled(LogLevel::kDebug));
  EXPECT_FALSE(c->log->Enabled(LogLevel::kTrace));
  EXPECT_EQ(c->MakeLoginParams().log, c->log);

  // Level names are accepted in upper, lower and mixed case; `none` gives no logger at all rather
  // than a silent one.
  const std::pair<const char*, std::optional<LogLevel>> levels[] = {
      {"none", std::nullopt},    {"error", LogLevel::kError}, {"WARN", LogLevel::kWarn},
      {"Info", LogLevel::kInfo}, {"trace", LogLevel::kTrace},
  };
  for (const auto& [name, want] : levels) {
    auto cfg = MustParse(std::string("loggerLevel=") + name, vtest::TestEnv(home));
    ASSERT_TRUE(cfg);
    if (!want) {
      EXPECT_EQ(cfg->log, nullptr) << name;
      continue;
    }
    ASSERT_NE(cfg->log, nullptr) << name;
    EXPECT_TRUE(cfg->log->Enabled(*want)) << name;
    // The test relies on the enumerators growing more verbose one step at a time, so the next one
    // must be off. kTrace is left out because it is taken as the last.
    if (*want != LogLevel::kTrace) {
      EXPECT_FALSE(cfg->log->Enabled(static_cast<LogLevel>(static_cast<int>(*want) + 1))) << name;
    }
  }
}

TEST(RuntimeParamsTest, OnlyUninterpretedKeywordsGoToTheServer) {
  rig::TempDir home;
  // Only application_name and search_path may come through. The others are either used by the
  // driver, such as user and passfile, or recognised and kept from the server, such as krbsrvname.
  auto c = MustParse(
      "host=h sslmode=disable application_name=app search_path=compat,pg_catalog "
      "sslpassword=x sslinline=false krbsrvname=k krbspn=p disable_prepared_binary_result=yes "
      "allow_encoding_changes=true connect_timeout=1 passfile=/p servicefile=/s dbname=d user=u "
      "password=pw min_read_buffer_size=9000 cp_buffer_size=1 target_session_attrs=any "
      "loggerLevel=none sslcert='' sslkey='' sslrootcert=''",
      vtest::TestEnv(home));
  ASSERT_TRUE(c);
  std::vector<std::pair<std::string, std::string>> want{{"application_name", "app"},
                                                        {"search_path", "compat,pg_catalog"}};
  auto got = c->runtime_params;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  LoginParams p = c->MakeLoginParams();
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "pw");
  EXPECT_EQ(p.database, "d");
  EXPECT_EQ(p.min_read_buffer_size, 9000);
}

// Each way of giving channel_binding is run with a good and a bad value, and two rows check that
// the string beats the environment and the service file. Values match in exact case: `Require` is
// refused though `require` works.
TEST(ChannelBindingTest, EveryPlaceAndTheirOrder) {
  rig::TempDir home;
  home.Write(".pg_service.conf", "[bound]\nchannel_binding=require\n[bad]\nchannel_binding=on\n");
  const struct {
    const char* name;
    std::string dsn;
    std::map<std::string, std::string> vars;
    std::optional<ChannelBinding> want;  // none: refused with `error`
    std::string error = "";
  } cases[] = {
      {"default", "host=h", {}, ChannelBinding::kPrefer},
      {"keyword", "host=h channel_binding=disable", {}, ChannelBinding::kDisable},
      {"URL", "postgres://u@h/db?channel_binding=require", {}, ChannelBinding::kRequire},
      {"environment", "host=h", {{"PGCHANNELBINDING", "require"}}, ChannelBinding::kRequire},
      {"string beats environment",
       "host=h channel_binding=prefer",
       {{"PGCHANNELBINDING", "require"}},
       ChannelBinding::kPrefer},
      {"service file", "service=bound", {}, ChannelBinding::kRequire},
      {"string beats service",
       "service=bound channel_binding=disable",
       {},
       ChannelBinding::kDisable},
      {"invalid keyword value",
       "host=h channel_binding=maybe",
       {},
       std::nullopt,
       "cannot parse `host=h channel_binding=maybe`: invalid channel_binding value: maybe"},
      {"invalid URL value",
       "postgres://u@h/db?channel_binding=Require",
       {},
       std::nullopt,
       "cannot parse `postgres://u@h/db?channel_binding=Require`: invalid channel_binding value: "
       "Require"},
      {"invalid environment value",
       "host=h",
       {{"PGCHANNELBINDING", "yes"}},
       std::nullopt,
       "cannot parse `host=h`: invalid channel_binding value: yes"},
      {"invalid service value",
       "service=bad",
       {},
       std::nullopt,
       "cannot parse `service=bad`: invalid channel_binding value: on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = vtest::TestEnv(home);
    env.vars = c.vars;
    auto got = ParseConfigIn(c.dsn, env);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ((*got)->channel_binding, *c.want);
    EXPECT_EQ((*got)->MakeLoginParams().channel_binding, *c.want);
    EXPECT_FALSE(HasParam(**got, "channel_binding")) << "sent to the server";
  }
}

}  // namespace
}  // namespace velmora
