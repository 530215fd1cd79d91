// The configuration file's three readings, against real files.
#include "exporter/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "cli/duration.h"
#include "rig/process.h"
#include "src/exporter/log_capture.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// Every field, so that a comparison shows what differs.
std::string Dump(const Config& c) {
  // Configurations are compared as this text, so a field added to `Config` must be added here too,
  // or the tests would pass over a difference in it. `MaxAge` is printed as its raw tick count,
  // which keeps 86400ns and 24h apart.
  std::ostringstream o;
  o << "log.level=" << c.Logging.Level << "\nlog.log_path=" << c.Logging.LogPath
    << "\nlog.max_size=" << c.Logging.MaxSize << "\nlog.max_age=" << c.Logging.MaxAge.count()
    << "\naddress=" << c.Address << "\nport=" << c.Port << "\nmetricsPath=" << c.MetricsPath
    << "\ninstances=" << c.Instances.size() << "\n";
  for (const auto& i : c.Instances) {
    const auto& k = i.Connection;
    o << "- name=" << i.Name << " conn.name=" << k.Name << " host=" << k.Host << " port=" << k.Port
      << " user=" << k.User << " password=" << k.Password << " dbname=" << k.DBName
      << " sslmode=" << k.SSLMode << " sslrootcert=" << k.SSLRootCert << " sslcert=" << k.SSLCert
      << " sslkey=" << k.SSLKey << " channel_binding=" << k.ChannelBinding << " dsn=" << k.DSN
      << " labels=";
    for (const auto& [lk, lv] : i.Labels) o << lk << ":" << lv << ",";
    o << "\n";
  }
  return o.str();
}

// Takes the name and the four connection fields that the tests expect to have built-in values; the
// other fields stay as `InstanceConfig` creates them.
InstanceConfig Instance(std::string name, std::string host, int64_t port, std::string user,
                        std::string dbname) {
  InstanceConfig i;
  i.Name = std::move(name);
  i.Connection.Host = std::move(host);
  i.Connection.Port = port;
  i.Connection.User = std::move(user);
  i.Connection.DBName = std::move(dbname);
  return i;
}

// The configuration the exporter's reading yields: nothing but the given instances.
Config Only(std::vector<InstanceConfig> instances) {
  // Starts from a plain `Config`, not from `DefaultConfig()`, so an expected value made here shows
  // that no built-in address, port or log setting slipped in.
  Config c;
  c.Instances = std::move(instances);
  return c;
}

// Applies `change` to the built-in values, so a row names just what differs. Without an argument
// the function object is empty and must not be called, hence the test before the call.
Config Defaults(const std::function<void(Config&)>& change = {}) {
  Config c = DefaultConfig();
  if (change) change(c);
  return c;
}

// The values are written out here because `Defaults` and the overlay tests take them from
// `DefaultConfig()` itself and so would not notice a change in them.
TEST(DefaultConfig, HoldsTheBuiltInValues) {
  Config want;
  want.Logging = {"debug", "/var/log/exporter.log", "10MB", 168h};
  want.Address = "127.0.0.1";
  want.Port = 8080;
  want.MetricsPath = "/metrics";
  want.Instances = {Instance("velmora", "127.0.0.1", 5432, "velmora", "velmora")};
  EXPECT_EQ(Dump(DefaultConfig()), Dump(want));
}

// The process's flag set as far as the configuration goes.
struct Flags {
  // `app` must stay the first member: the initialisers of the two below define their flags on it.
  cli::App app{"velmora_exporter"};
  ScrapeFlags scrape = DefineScrapeFlags(app);
  ConfigFlags config = DefineFlags(app);
  // The result holds a pointer to `app`, so it must not outlive this object. Nothing is parsed
  // yet; the arguments are only stored.
  CommandLine Line(std::vector<std::string> args) {
    CommandLine cl;
    cl.app = &app;
    cl.args = std::move(args);
    cl.scrape = scrape;
    cl.config = config;
    return cl;
  }
};

// The short flag is accepted with its value apart or attached, and the long one with a space or an
// equals sign. Without arguments the built-in path remains.
TEST(DefineFlags, ConfigFlagAndShortHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{}, "/etc/tarvo-exporter/velmora-exporter.yaml"},
      {{"-c", "/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"-c/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"--config", "/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"--config=/tmp/x.yaml"}, "/tmp/x.yaml"},
  };
  for (const auto& [args, path] : rows) {
    // A fresh flag set for each row, so that a path parsed for one row cannot show up in the next.
    Flags f;
    ASSERT_FALSE(f.app.Evaluate(args).Ends());
    EXPECT_EQ(*f.config.config_path, path);
  }
  Flags f;
  // The last argument replaces a value already in the environment. The setting stays for the tests
  // that run later in this process.
  setenv("COLUMNS", "80", 1);
  cli::Outcome o = f.app.Evaluate({"-h"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.text.find("  -h, --help "), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("  -c, --config=\"/etc/tarvo-exporter/velmora-exporter.yaml\"  \n"),
            std::string::npos)
      << o.text;
}

struct LoadRow {
  std::string name;
  std::string yaml;
  Config want;        // when `error` is empty
  std::string error;  // the error text otherwise
};

// This reading fills gaps in each instance but adds nothing outside the list. A port of 0 or an
// empty user counts as not given and becomes 5432 or velmora. An item `{}` turns into the whole
// default instance, and so does a list that is missing, null or empty.
TEST(LoadConfig, ReadsInstancesWithDefaults) {
  // Sets each connection field to a value unlike its default, so a field that is dropped or
  // overwritten shows in the dump.
  auto full = [] {
    InstanceConfig i = Instance("main", "db1", 6432, "mon", "stats");
    i.Connection.Name = "c1";
    i.Connection.Password = "s3cret";
    i.Connection.SSLMode = "verify-full";
    i.Connection.SSLRootCert = "/r.pem";
    i.Connection.SSLCert = "/c.pem";
    i.Connection.SSLKey = "/k.pem";
    i.Connection.ChannelBinding = "require";
    i.Connection.DSN = "host=x";
    i.Labels = {{"env", "prod"}, {"dc", "1"}};
    return i;
  };
  const auto def = Instance("velmora", "127.0.0.1", 5432, "velmora", "velmora");
  // The error rows pin the full text. Wrong types are collected, one line per value in file order,
  // with a long value cut short (`eightth...`), whereas a syntax error or a bad merge gives a
  // single message. A wrong type fails the reading even in a key such as `log.max_age`.
  const std::vector<LoadRow> rows = {
      {"only host", "instances:\n  - connection:\n      host: db.example\n",
       Only({Instance("velmora", "db.example", 5432, "velmora", "velmora")}), ""},
      {"port 0 and empty user",
       "instances:\n  - name: a\n    connection: {port: 0, user: '', dbname: d}\n",
       Only({Instance("a", "127.0.0.1", 5432, "velmora", "d")}), ""},
      {"every field kept",
       "instances:\n"
       "  - name: main\n"
       "    labels: {env: prod, dc: 1}\n"
       "    connection:\n"
       "      name: c1\n      host: db1\n      port: 6432\n      user: mon\n      password: "
       "s3cret\n"
       "      dbname: stats\n      sslmode: verify-full\n      sslrootcert: /r.pem\n"
       "      sslcert: /c.pem\n      sslkey: /k.pem\n      channel_binding: require\n"
       "      dsn: host=x\n"
       "  - {}\n",
       Only({full(), def}), ""},
      {"empty file", "", Only({def}), ""},
      {"only comments", "# nothing here\n", Only({def}), ""},
      {"empty list", "instances: []\n", Only({def}), ""},
      {"null list", "instances:\n", Only({def}), ""},
      {"no logging or HTTP defaults", "log:\n  level: info\nport: 9187\n",
       [&] {
         // Only the two values in the file are set: the address, the metrics path and the rest of
         // the log section stay empty.
         Config c = Only({def});
         c.Logging.Level = "info";
         c.Port = 9187;
         return c;
       }(),
       ""},
      {"unknown and miscased keys ignored", "MetricsPath: /x\nPort: 1\nextra: [1, 2]\n",
       Only({def}), ""},
      {"only the first document", "port: 1\n---\nport: [broken\n",
       [&] {
         // The second document is broken on purpose. That no error comes back shows that reading
         // stops at the end of the first one.
         Config c = Only({def});
         c.Port = 1;
         return c;
       }(),
       ""},
      {"anchors and merges",
       "base: &b {host: h, port: 7}\ninstances:\n  - connection:\n      <<: *b\n      user: u\n",
       Only({Instance("velmora", "h", 7, "u", "velmora")}), ""},
      {"port as a word",
       "port: abc\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int64"},
      {"unused key of the wrong type still fails",
       "log:\n  max_age: 7d\n",
       {},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `7d` into time.Duration"},
      {"every wrong value listed",
       "port: [1]\ninstances:\n  - connection:\n      port: eightthousand\n  - oops\nlog: text\n",
       {},
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into int64\n"
       "  line 4: cannot unmarshal !!str `eightth...` into int64\n"
       "  line 5: cannot unmarshal !!str `oops` into exporter.InstanceConfig\n"
       "  line 6: cannot unmarshal !!str `text` into exporter.LogConfig"},
      {"document not a mapping",
       "- a\n",
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.Config"},
      {"syntax error",
       "instances:\n  - name: a\n bad: 1\n",
       {},
       "yaml: line 3: did not find expected key"},
      {"bad merge",
       "instances:\n  - <<: 5\n",
       {},
       "yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(row.name);
    rig::TempDir dir;
    std::string path = dir.Write("c.yaml", row.yaml);
    Flags f;
    // Must exist before the call, since it is there to catch what `LoadConfig` logs.
    logtest::LogCapture log;
    auto r = LoadConfig(f.Line({"-c", path}));
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(Dump(*r), Dump(row.want));
    } else {
      ASSERT_FALSE(r.ok()) << Dump(*r);
      EXPECT_EQ(r.error().message, row.error);
    }
    EXPECT_EQ(log.Text(), "");  // the exporter's reading logs nothing of its own
  }
}

// The two rows fail at different steps: a missing file cannot be opened, while a directory can be
// opened but not read. The first word of the message tells which step failed, and `LoadConfig`
// adds no prefix of its own.
TEST(LoadConfig, FileErrorsComeBackUnchanged) {
  rig::TempDir dir;
  const std::string missing = dir.File("none.yaml");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const auto& [path, msg] : rows) {
    Flags f;
    auto r = LoadConfig(f.Line({"--config=" + path}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, msg);
  }
}

// The first parse happens here, and the scrape settings are checked right after it.
TEST(LoadConfig, ParsesTheCommandLineFirst) {
  rig::TempDir dir;
  std::string path = dir.Write("c.yaml", "instances:\n  - name: x\n");
  Flags f;
  logtest::LogCapture log;
  // The scheme ftp is refused by the scrape check, yet the call succeeds: a bad scrape address
  // leads to a warning and the default, here an empty text, not to an error.
  auto r = LoadConfig(f.Line({"-c", path, "-s", "ftp://x", "--insecure"}));
  ASSERT_TRUE(r.ok());
  // The test has not parsed anything itself up to here, so this can only come from `LoadConfig`.
  EXPECT_TRUE(f.app.parsed());
  EXPECT_EQ(*f.config.config_path, path);
  EXPECT_EQ(*f.scrape.scrape_uri, "");
  EXPECT_TRUE(*f.scrape.insecure);
  // The order is fixed: the address is checked first, with its two lines, and the warning about
  // insecure mode follows.
  EXPECT_EQ(
      log.Text(),
      "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
      "level=warning msg=\"Use default scrape uri: \"\n"
      "level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\"\n");
  EXPECT_EQ(r->Instances.at(0).Name, "x");
  // The service parses the same arguments again: the checked value stays as the check left it.
  f.app.Parse({"-c", path, "-s", "ftp://x", "--insecure"});
  EXPECT_EQ(*f.scrape.scrape_uri, "");
}

struct OverlayRow {
  std::string name;
  std::string yaml;
  Config want;
  // The real path is known only once the row's temporary folder exists, so the test puts it in
  // just before comparing.
  std::string log;  // with PATH for the file's path
};

// The search goes on behind the inserted text, so a `to` that itself contains `from` does not
// loop: with "/tmp/PATH" for "PATH", the new "PATH" is not looked at again. `from` must not be
// empty, since an empty text is found everywhere.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Unlike `LoadConfig`, this reading changes an existing configuration in place and reports through
// the log alone. A key that is absent keeps the old value, whereas a key present with a null value
// clears it.
TEST(LoadConfigOverlay, OverlaysTheFileOnTheDefaults) {
  const std::string loaded =
      "level=info msg=\"Loaded config file from: PATH\"\nlevel=info msg=\"CommonConfig file "
      "loaded\"\n";
  // Ends each failed reading, also one where some of the file's keys were applied.
  const std::string use_default = "level=info msg=\"Use default config\"\n";
  // A bare integer for `max_age` counts nanoseconds, so 86400 is far less than 24h, which is 86400
  // seconds. The same digits in quotes are taken as a duration text and refused for want of a
  // unit. An instance given here gets no defaults: its port stays 0, where `LoadConfig` would make
  // it 5432.
  const std::vector<OverlayRow> rows = {
      {"empty file", "", Defaults(), loaded},
      {"only port", "port: 9187\n", Defaults([](Config& c) { c.Port = 9187; }), loaded},
      {"only the log level", "log:\n  level: info\n",
       Defaults([](Config& c) { c.Logging.Level = "info"; }), loaded},
      {"log present but empty", "log:\n", Defaults([](Config& c) { c.Logging = LogConfig{}; }),
       loaded},
      {"max_age as a bare integer", "log: {max_age: 86400}\n",
       Defaults([](Config& c) { c.Logging.MaxAge = std::chrono::nanoseconds(86400); }), loaded},
      {"max_age as a duration", "log: {max_age: 24h}\n",
       Defaults([](Config& c) { c.Logging.MaxAge = 24h; }), loaded},
      {"quoted integer is a duration text", "log: {max_age: \"86400\"}\n", Defaults(),
       "level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n  line 1: cannot "
       "unmarshal "
       "!!str `86400` into time.Duration\"\n" +
           use_default},
      {"instances replace the list, without defaults", "instances:\n  - connection: {host: db}\n",
       Defaults([](Config& c) { c.Instances = {Instance("", "db", 0, "", "")}; }), loaded},
      {"null instances empty the list", "instances: ~\n",
       Defaults([](Config& c) { c.Instances.clear(); }), loaded},
      {"miscased keys ignored", "MetricsPath: /x\nPort: 1\nAddress: 0.0.0.0\n", Defaults(), loaded},
      {"empty values clear their fields", "address:\nport:\nmetricsPath: ''\n",
       Defaults([](Config& c) {
         // A null text becomes empty and a null number 0; a quoted empty text has the same effect
         // as null.
         c.Address = "";
         c.Port = 0;
         c.MetricsPath = "";
       }),
       loaded},
      {"wrong types: the other keys apply",
       "address: 0.0.0.0\nport: abc\nlog:\n  level: warn\n  max_age: 7d\ninstances: "
       "nope\nmetricsPath: /m\n",
       Defaults([](Config& c) {
         // Values of the wrong type are skipped one by one: the level applies although `max_age`
         // beside it fails, and the port stays 8080. A syntax error, as in the next row, stops the
         // file before anything is applied, even the correct lines above it.
         c.Address = "0.0.0.0";
         c.Logging.Level = "warn";
         c.MetricsPath = "/m";
       }),
       "level=error msg=\"Failed to parse config file: yaml: unmarshal errors:\\n"
       "  line 2: cannot unmarshal !!str `abc` into int64\\n"
       "  line 5: cannot unmarshal !!str `7d` into time.Duration\\n"
       "  line 6: cannot unmarshal !!str `nope` into []exporter.InstanceConfig\"\n" +
           use_default},
      {"syntax error: nothing applies", "port: 1\naddress: x\nlog:\n  level: info\n bad\n",
       Defaults(),
       "level=error msg=\"Failed to parse config file: yaml: line 5: did not find expected "
       "key\"\n" +
           use_default},
      {"unterminated quote", "address: \"10.0.0.1\n", Defaults(),
       "level=error msg=\"Failed to parse config file: yaml: line 1: found unexpected end of "
       "stream\"\n" +
           use_default},
  };
  for (const OverlayRow& row : rows) {
    SCOPED_TRACE(row.name);
    rig::TempDir dir;
    std::string path = dir.Write("c.yaml", row.yaml);
    // Starts from the built-in values because `loadConfig` touches only what the file names; a
    // plain `Config` would make kept and cleared fields look alike.
    Config target = DefaultConfig();
    logtest::LogCapture log;
    loadConfig(path, target);
    EXPECT_EQ(Dump(target), Dump(row.want));
    EXPECT_EQ(log.Text(), Replace(row.log, "PATH", path));
  }
}

// The open error is logged and not returned, and the target stays as it was.
TEST(LoadConfigOverlay, MissingFileKeepsDefaults) {
  rig::TempDir dir;
  const std::string path = dir.File("none.yaml");
  Config target = DefaultConfig();
  logtest::LogCapture log;
  loadConfig(path, target);
  EXPECT_EQ(Dump(target), Dump(DefaultConfig()));
  EXPECT_EQ(log.Text(),
            "level=error msg=\"Failed to read config file: open " + path +
                ": no such file or directory\"\nlevel=info msg=\"Use default config\"\n");
}

struct UnpackRow {
  std::string name;
  std::string yaml;
  // Also checked after an error, when it must equal the values from before the call.
  Settings want;
  std::string error;  // empty: success
};

TEST(Unpack, DecodesTheScrapeSettings) {
  const Settings start{"http://before", true};
  // A file without any document gives "EOF", but one holding just `~` is a document with nothing
  // in it and succeeds. Plain `off` and `no` count as booleans, while a quoted 'true' is text and
  // is refused. A wrong type under a key that `Settings` lacks does no harm, unlike in
  // `LoadConfig`.
  const std::vector<UnpackRow> rows = {
      {"both keys", "scrape_uri: http://h:1/m\ninsecure: false\n", {"http://h:1/m", false}, ""},
      {"other keys ignored, even of wrong type",
       "port: abc\nlog: 5\nscrape_uri: x\n",
       {"x", true},
       ""},
      {"no keys", "port: 1\n", start, ""},
      {"yaml 1.1 booleans", "insecure: off\n", {"http://before", false}, ""},
      {"null values clear", "scrape_uri:\ninsecure: ~\n", {"", false}, ""},
      {"null document", "~\n", start, ""},
      {"only the first document", "insecure: no\n---\ninsecure: [\n", {"http://before", false}, ""},
      {"empty file", "", start, "EOF"},
      {"only comments", "# scrape_uri: x\n", start, "EOF"},
      {"quoted boolean", "insecure: 'true'\n", start,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"wrong types", "scrape_uri: [a]\ninsecure: maybe\n", start,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"not a mapping", "just text\n", start,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into "
       "config.Settings"},
      {"syntax error", "scrape_uri: a\n  b: c\n", start,
       "yaml: line 2: mapping values are not allowed in this context"},
  };
  for (const UnpackRow& row : rows) {
    SCOPED_TRACE(row.name);
    rig::TempDir dir;
    std::string path = dir.Write("c.yaml", row.yaml);
    // A copy for each row, as `Unpack` writes into the object it is given.
    Settings s = start;
    logtest::LogCapture log;
    base::Status st = Unpack(path, s);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, row.error);
    }
    EXPECT_EQ(s.ScrapeUri, row.want.ScrapeUri);
    EXPECT_EQ(s.Insecure, row.want.Insecure);
    EXPECT_EQ(log.Text(), "");
  }
}

// A missing file is logged at error level, yet the status is ok and the settings keep their
// values. `LoadConfig` returns an error for the same file.
TEST(Unpack, MissingFileIsNotAnError) {
  rig::TempDir dir;
  const std::string path = dir.File("none.yaml");
  Settings s{"keep", true};
  logtest::LogCapture log;
  EXPECT_TRUE(Unpack(path, s).ok());
  EXPECT_EQ(s.ScrapeUri, "keep");
  EXPECT_TRUE(s.Insecure);
  EXPECT_EQ(log.Text(), "level=error msg=\"" + path +
                            " file not found\"\nlevel=debug msg=\"Use default config\"\n");
}

// A directory opens without an error and fails at the first read, which happens while the YAML is
// being decoded; hence the prefix that the bare open errors lack.
TEST(Unpack, DirectoryIsAReadError) {
  rig::TempDir dir;
  Settings s;
  base::Status st = Unpack(dir.path(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "yaml: input error: read " + dir.path() + ": is a directory");
}

// A file that exists but cannot be read: each reading reacts in its own way. Root reads every
// file, so the readings run in a child without privileges.
TEST(Readings, UnreadableFile) {
  rig::TempDir dir;
  // The child must be able to enter the folder once it has dropped its privileges, so that the
  // refusal comes from the file's own mode 0.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Write("c.yaml", "port: 1\nscrape_uri: http://x\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Created before the fork so that the child logs into the same capture. The parent reads the
  // child's lines from it at the end.
  logtest::LogCapture log;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more. If either step fails, status 2 makes the parent's check fail instead of letting
    // root read the file.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // The results go back as text through the pipe, because a failed expectation in the child
    // would not reach the parent's test result.
    std::string report;
    Flags f;
    auto r = LoadConfig(f.Line({"-c", path}));
    report += "LoadConfig: " + (r.ok() ? std::string("ok") : r.error().message) + "\n";
    Config target = DefaultConfig();
    loadConfig(path, target);
    report += std::string("loadConfig kept defaults: ") +
              (Dump(target) == Dump(DefaultConfig()) ? "yes" : "no") + "\n";
    Settings s;
    base::Status st = Unpack(path, s);
    report += "Unpack: " + (st.ok() ? std::string("ok") : st.error().message) + "\n";
    (void)!write(fds[1], report.data(), report.size());
    // Leaves without running destructors, so the child does not clean up `dir` while the parent
    // still uses it, and does not go on with the rest of the tests.
    _exit(0);
  }
  // The parent's copy of the writing end must go, or the loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string report;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe has been read to its end, so the child cannot be stuck writing while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string denied = "open " + path + ": permission denied";
  EXPECT_EQ(report,
            "LoadConfig: " + denied + "\nloadConfig kept defaults: yes\nUnpack: " + denied + "\n");
  // `LoadConfig` logs nothing and just returns its error; the first two lines come from
  // `loadConfig`. The last is from `Unpack`, which both logs and returns this failure, unlike the
  // one for a missing file.
  EXPECT_EQ(log.Text(), "level=error msg=\"Failed to read config file: " + denied +
                            "\"\nlevel=info msg=\"Use default config\"\n"
                            "level=error msg=\"Failed to open config file: " +
                            denied + "\"\n");
}

}  // namespace
}  // namespace exporter
