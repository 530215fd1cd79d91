/*
 * Tests a scrape from two sides: the samples that reach a VectorSink and the lines logged
 * meanwhile. Tests that look at the log take a mark first, run the call, then read only what was
 * logged after the mark. A handle to a port without a server gives the down case, the shared
 * Workload cluster gives the up case, and the lifecycle test starts its own cluster because it
 * stops and restarts it. The last tests build the exporter from configuration, where a null result
 * means that none could be made.
 */
#include "metrics/velmora_exporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "areas1_workload.h"
#include "cli/app.h"
#include "expo/registry.h"
#include "exporter/registry.h"
#include "exporter/scrape_flags.h"

namespace metrics {
namespace {

using namespace areas1_test;
using namespace std::chrono;

// Pairs of an area's whole start line and the prefix of its end line, which a duration follows,
// hence the trailing blank. The order is the expected scrape order. FrameLines filters with this
// same table, so an area missing here would be dropped from the frame rather than reported as
// unexpected.
const std::vector<std::pair<std::string, std::string>> kAreaLines = {
    {"Collecting Velmora info metrics", "Info metrics collection completed in "},
    {"Collecting pg_stat_activity metrics", "Activity metrics collection completed in "},
    {"Collecting pg_stat_bgwriter metrics", "Bgwriter metrics collection completed in "},
    {"Collecting pg_stat_database metrics", "Database metrics collection completed in "},
    {"Collecting pg_stat_user_tables metrics", "User tables metrics collection completed in "},
    {"Collecting pg_stat_user_indexes metrics", "User indexes metrics collection completed in "},
    {"Collecting pg_stat_replication metrics", "Replication metrics collection completed in "},
    {"Collecting pg_locks metrics", "Locks metrics collection completed in "},
    {"Collecting size metrics", "Size metrics collection completed in "},
};

// The collection's own lines (start, the nine areas' start and end lines, the closing line) in
// the order they were logged.
std::vector<std::string> FrameLines(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // Lines without a duration are compared whole; for the others rfind(prefix, 0) can match only
    // at position 0, which makes it a starts-with test.
    bool frame = m == "Starting Velmora metrics collection" ||
                 m.rfind("Velmora metrics collection completed successfully in ", 0) == 0 ||
                 m.rfind("Metrics collection took longer than expected: ", 0) == 0;
    for (const auto& [start, end] : kAreaLines) {
      // Once true, frame stays true, so a message is kept at most once.
      frame = frame || m == start || m.rfind(end, 0) == 0;
    }
    if (frame) out.push_back(m);
  }
  return out;
}

// Points at a port FreePort just gave out, so no server answers there and a scrape reports pg_up
// as 0.
std::shared_ptr<velmora::DB> DeadDB() {
  return areas_test::Open("host=127.0.0.1 port=" + std::to_string(rig::FreePort()) +
                          " user=postgres dbname=postgres sslmode=disable connect_timeout=5");
}

// The set drops order and repeats, so two scrapes compare equal when the same families appear,
// however many samples each has.
std::set<std::string> FamilyNames(const VectorSink& sink) {
  std::set<std::string> names;
  for (const auto& s : sink.samples) names.insert(s.desc->name);
  return names;
}

TEST(SlowCollectionTest, WarnsOnlyAboveThirtySeconds) {
  struct Case {
    nanoseconds total;
    bool warn;
  };
  // The limit is exclusive: exactly 30s does not warn, one nanosecond more does.
  const Case cases[] = {
      {nanoseconds{0}, false}, {seconds{29} + milliseconds{999}, false},
      {seconds{30}, false},    {seconds{30} + nanoseconds{1}, true},
      {minutes{2}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(collectionTooSlow(c.total), c.warn) << c.total.count();
}

// A clock that answers `start` once, then `start + total` for ever: the scrape takes `total`
// and each area nothing.
VelmoraExporter::Clock FixedScrape(nanoseconds total) {
  // The count sits behind a shared_ptr so that copies of the returned lambda go on from one count
  // instead of each starting at zero.
  auto calls = std::make_shared<int>(0);
  auto t0 = steady_clock::time_point{} + hours{1};
  // The first call sees 0 and gives t0; later ones give t0 + total. An area that reads the clock
  // at its start and end thus measures 0s, while the whole scrape measures total. This works only
  // if the scrape's own start is the first reading taken.
  return [calls, t0, total] { return (*calls)++ == 0 ? t0 : t0 + total; };
}

TEST(VelmoraExporterTest, SlowScrapeWarningAndTheNineAreasInOrderWhileDown) {
  struct Case {
    nanoseconds total;
    std::string closing;
    bool warn;
  };
  // The closing text also pins how durations are printed: 60 s plus 500 ms becomes "1m0.5s", and a
  // single nanosecond is not rounded away.
  const Case cases[] = {
      {seconds{30}, "30s", false},
      {seconds{30} + nanoseconds{1}, "30.000000001s", true},
      {minutes{1} + milliseconds{500}, "1m0.5s", true},
  };
  for (const auto& c : cases) {
    // Each case needs a new exporter and clock, since the clock's one t0 answer is used up by the
    // first scrape.
    VelmoraExporter exp({DeadDB(), kInstance, kUri}, FixedScrape(c.total));
    VectorSink sink;
    size_t mark = LogCapture::Get().Mark();
    exp.Collect(sink);

    // Builds the exact log: one start line, nine pairs and the closing line make 20 entries, or 21
    // when the warning follows.
    std::vector<std::string> want = {"Starting Velmora metrics collection"};
    for (const auto& [start, end] : kAreaLines) {
      want.push_back(start);
      want.push_back(end + "0s");
    }
    want.push_back("Velmora metrics collection completed successfully in " + c.closing);
    if (c.warn) want.push_back("Metrics collection took longer than expected: " + c.closing);
    EXPECT_EQ(FrameLines(Messages(mark)), want);

    // Down: the info area says so, the locks and sizes areas still send their totals.
    ASSERT_EQ(sink.Named("pg_up").size(), 1u);
    EXPECT_EQ(sink.Named("pg_up")[0]->value, 0);
    EXPECT_EQ(sink.Named("pg_locks_total").size(), 1u);
    EXPECT_EQ(sink.Named("pg_database_size_total_bytes").size(), 1u);
    // The activity area sends nothing at all when the server is down, not a zero.
    EXPECT_TRUE(sink.Named("pg_stat_activity_connections_total").empty());
  }
}

TEST(VelmoraExporterTest, WarningLineIsAtWarningLevel) {
  VelmoraExporter exp({DeadDB(), kInstance, kUri}, FixedScrape(seconds{31}));
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  exp.Collect(sink);
  // Lines returns the text with its level in front, which Messages leaves out, so the level can be
  // checked only here.
  auto lines = LogCapture::Get().Lines(mark, "Metrics collection took longer than expected: 31s");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARNING] ", 0), 0u) << lines[0];
  // A slow scrape still logs the ordinary closing line at debug level; the warning is an addition,
  // not a replacement.
  auto closing = LogCapture::Get().Lines(mark, "Velmora metrics collection completed");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].rfind("[DEBUG] ", 0), 0u) << closing[0];
}

// One full scrape through the service's metrics registry, as a scrape request gathers it.
TEST(VelmoraExporterTest, FullScrapeGathersCleanlyWithInstanceAndUriOnEverySample) {
  auto& c = Workload::Get().cluster();
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(
      std::make_shared<VelmoraExporter>(areas::AreaContext{OpenExporterDB(c), kInstance, kUri}));
  expo::Registry service;
  exporter::RegisterPrometheus(registry, service);

  size_t mark = LogCapture::Get().Mark();
  expo::GatherErrors errors;
  // Gather is what drives the exporter's Collect here, so the log mark has to be taken before it.
  auto families = service.Gather(&errors);
  ASSERT_TRUE(families.ok()) << fmt::format("{}", fmt::join(errors.errors, "\n"));
  std::set<std::string> names;
  for (const auto& f : *families) {
    names.insert(f.name);
    for (const auto& s : f.samples) {
      std::map<std::string, std::string> labels;
      // Label names are stored once per family and values per sample; the index i pairs them up.
      for (size_t i = 0; i < f.label_names.size(); ++i) labels[f.label_names[i]] = f.Label(s, i);
      // operator[] yields an empty string for a label that is absent, so a missing label shows up
      // as a failed comparison.
      EXPECT_EQ(labels["instance"], kInstance) << f.name;
      EXPECT_EQ(labels["uri"], kUri) << f.name;
    }
  }
  for (const char* n :
       {"pg_up", "pg_version", "pg_backends_waiting", "pg_stat_activity_connections_total",
        "pg_stat_activity_wait_events", "pg_locks_by_type", "pg_locks_total",
        "pg_database_size_bytes", "pg_table_total_size_bytes", "pg_tablespace_size_bytes"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
  // The nine areas in order, each start followed by its end.
  auto frame = FrameLines(Messages(mark));
  // 20 is the start line, nine pairs and the closing line. A scrape of more than 30 s would add
  // the warning and fail here. The assertion also keeps the indexing below within range.
  ASSERT_EQ(frame.size(), 20u) << fmt::format("{}", fmt::join(frame, "\n"));
  for (size_t i = 0; i < kAreaLines.size(); ++i) {
    // Area i starts at 1 + 2i and ends at 2 + 2i: the locks area, i = 7, is at 15 and 16. The last
    // area uses 17 and 18, leaving 19 for the closing line.
    EXPECT_EQ(frame[1 + 2 * i], kAreaLines[i].first);
    // The real clock runs here, so the duration is unknown and only the prefix is compared.
    EXPECT_EQ(frame[2 + 2 * i].rfind(kAreaLines[i].second, 0), 0u) << frame[2 + 2 * i];
  }
}

TEST(VelmoraExporterTest, OwnConnectionIsInCurrentConnectionsButNotInActivity) {
  auto& c = Workload::Get().cluster();
  VelmoraExporter exp({OpenExporterDB(c), kInstance, kUri});
  VectorSink sink;
  exp.Collect(sink);
  double current = Single(sink, "pg_connections_current");
  double total = Single(sink, "pg_stat_activity_connections_total");
  // With seven sessions including the exporter's own, current is 7 and the activity total must be
  // 6.
  EXPECT_EQ(total, current - 1);
  double by_state = 0, by_user = 0;
  // The five states must split the sessions without overlap: one counted both as active and as
  // waiting would push the sum above the total.
  for (const char* n :
       {"pg_stat_activity_connections_active", "pg_stat_activity_connections_idle",
        "pg_stat_activity_connections_idle_in_transaction", "pg_stat_activity_connections_waiting",
        "pg_stat_activity_connections_other"}) {
    by_state += Single(sink, n);
  }
  for (const auto& [k, v] : SampleMap(sink, "pg_stat_activity_connections_by_user")) by_user += v;
  EXPECT_EQ(by_state, total);
  EXPECT_EQ(by_user, total);
  // (Per database the NULL database and the one named "unknown" share a sample, so that sum
  // falls short here.)
}

TEST(VelmoraExporterTest, SamplesReachTheSinkInTheOrderOfTheAreas) {
  // The user tables and indexes areas send their samples once the next area's first statement
  // is on the server; the sink must still see each area's samples after the area before's.
  auto& c = Workload::Get().cluster();
  VelmoraExporter exp({OpenExporterDB(c), kInstance, kUri});
  VectorSink sink;
  exp.Collect(sink);
  // A family of each area, in area order (the activity, bgwriter and database areas between
  // the info and the user tables areas send no family named here).
  const std::vector<std::string> by_area = {"pg_up", "pg_stat_user_tables_seq_scan_total",
                                            "pg_stat_user_indexes_idx_scan_total", "pg_locks_total",
                                            "pg_database_size_bytes"};
  // SIZE_MAX is the starting value for the minimum and also marks a family that was never seen.
  std::vector<size_t> last_seen(by_area.size(), 0), first_seen(by_area.size(), SIZE_MAX);
  for (size_t i = 0; i < sink.samples.size(); ++i) {
    for (size_t a = 0; a < by_area.size(); ++a) {
      if (sink.samples[i].desc->name != by_area[a]) continue;
      first_seen[a] = std::min(first_seen[a], i);
      last_seen[a] = i;
    }
  }
  for (size_t a = 0; a < by_area.size(); ++a) {
    // Needed before the order check: an absent family keeps last_seen at 0, which could let the
    // next comparison pass for no reason.
    ASSERT_NE(first_seen[a], SIZE_MAX) << by_area[a];
    if (a > 0) {
      // Compares the end of one area with the beginning of the next. Samples at 3 to 5 followed by
      // 6 to 9 pass as 5 < 6; a sample of the later area at 4 would fail.
      EXPECT_LT(last_seen[a - 1], first_seen[a]) << by_area[a - 1] << " " << by_area[a];
    }
  }
}

TEST(VelmoraExporterTest, TwoConcurrentScrapesBothComplete) {
  auto& c = Workload::Get().cluster();
  VelmoraExporter exp({OpenExporterDB(c), kInstance, kUri});
  VectorSink alone;
  // A scrape with no other running alongside serves as the reference for both concurrent ones.
  exp.Collect(alone);

  VectorSink a, b;
  // Each thread writes to its own sink, so the exporter is what they share; the sinks are read
  // only after both joins.
  std::thread ta([&] { exp.Collect(a); });
  std::thread tb([&] { exp.Collect(b); });
  ta.join();
  tb.join();
  for (const VectorSink* s : {&a, &b}) {
    EXPECT_EQ(FamilyNames(*s), FamilyNames(alone));
    // Per-table families do not depend on the other scrape.
    EXPECT_EQ(SampleMap(*s, "pg_table_size_bytes"), SampleMap(alone, "pg_table_size_bytes"));
    // Only the number of databases is compared, so a database whose size changes between scrapes
    // does not fail the test.
    EXPECT_EQ(SampleMap(*s, "pg_database_size_bytes").size(),
              SampleMap(alone, "pg_database_size_bytes").size());
    EXPECT_EQ(Single(*s, "pg_up"), 1);
  }
}

// Fills the separate fields and leaves DSN unset. Host, port, user and database name also make up
// the uri label that the lifecycle test expects, so changing them here changes that label.
exporter::Config ConfigFor(int port, const std::string& password = "") {
  exporter::Config cfg;
  exporter::InstanceConfig inst;
  inst.Name = kInstance;
  inst.Connection.Host = "127.0.0.1";
  inst.Connection.Port = port;
  inst.Connection.User = "postgres";
  inst.Connection.Password = password;
  inst.Connection.DBName = "postgres";
  inst.Connection.SSLMode = "disable";
  cfg.Instances.push_back(inst);
  return cfg;
}

// Down at start-up, up, down mid-run, up again: the same exporter follows without a restart.
TEST(VelmoraExporterLifecycleTest, FollowsTheInstanceDownAndUpWithoutRestart) {
  auto c = rig::PgCluster::Start();
  ASSERT_TRUE(c);
  // Stopped before the exporter is built, so the start-up ping fails. That is logged as an error,
  // yet construction goes on to the end.
  c->Stop();

  size_t mark = LogCapture::Get().Mark();
  auto exp = NewVelmoraExporterFromConfig(ConfigFor(c->port()));
  ASSERT_TRUE(exp) << "an unreachable instance still gets an exporter";
  auto msgs = Messages(mark);
  EXPECT_EQ(CountPrefix(msgs, "Failed to ping database: "), 1u);
  EXPECT_TRUE(Contains(msgs, "Connecting to Velmora instance: test-instance"));
  EXPECT_TRUE(Contains(msgs, "VelmoraExporter initialized successfully"));
  auto ping = LogCapture::Get().Lines(mark, "Failed to ping database: ");
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].rfind("[ERROR] ", 0), 0u);

  // An ASSERT inside this lambda leaves only the lambda, so later phases still run; the trace
  // names the phase that failed.
  auto expect_down = [&](const char* when) {
    SCOPED_TRACE(when);
    VectorSink sink;
    exp->Collect(sink);
    ASSERT_EQ(sink.Named("pg_up").size(), 1u);
    EXPECT_EQ(sink.Named("pg_up")[0]->value, 0);
    EXPECT_EQ(sink.Named("pg_up")[0]->label_values,
              (std::vector<std::string>{kInstance, "postgres:******//127.0.0.1:" +
                                                       std::to_string(c->port()) + "/postgres"}));
    for (const char* gone : {"pg_version", "pg_connections_current",
                             "pg_stat_activity_connections_total", "pg_locks_by_type"}) {
      EXPECT_TRUE(sink.Named(gone).empty()) << gone;
    }
    // Totals are still sent as 0 when the server is down, while the families checked above vanish.
    EXPECT_EQ(Single(sink, "pg_locks_total"), 0);
    EXPECT_EQ(Single(sink, "pg_database_size_total_bytes"), 0);
    EXPECT_EQ(Single(sink, "pg_table_size_total_bytes"), 0);
  };
  // Holds the family names of the first scrape that found the server up; the scrape after the
  // second restart must give exactly the same set.
  std::set<std::string> full;
  auto expect_up = [&](const char* when) {
    SCOPED_TRACE(when);
    // A client session besides the exporter's, for the per-user counts: stock PostgreSQL counts
    // client sessions only.
    auto other = areas_test::Open(c->Dsn("vx_trust"));
    // The session stays open until the lambda returns, so it is there during Collect.
    ASSERT_TRUE(other && other->Ping().ok());
    VectorSink sink;
    size_t mark = LogCapture::Get().Mark();
    exp->Collect(sink);
    EXPECT_EQ(Single(sink, "pg_up"), 1) << fmt::format("{}", fmt::join(Messages(mark), "\n"));
    EXPECT_EQ(sink.Named("pg_version").size(), 1u);
    EXPECT_GT(Single(sink, "pg_database_size_total_bytes"), 0);
    EXPECT_FALSE(sink.Named("pg_stat_activity_connections_by_user").empty());
    EXPECT_FALSE(sink.Named("pg_locks_by_type").empty());
    if (full.empty()) {
      full = FamilyNames(sink);
    } else {
      EXPECT_EQ(FamilyNames(sink), full);
    }
  };

  expect_down("down at start-up");
  // The exporter keeps the port it was configured with, so the server has to come back on that
  // same port.
  ASSERT_TRUE(c->StartAgain());
  expect_up("started after the exporter");
  c->Stop();
  // Unlike the first down phase, this one follows a successful scrape: a connection that once
  // worked must not keep pg_up at 1.
  expect_down("stopped mid-run");
  ASSERT_TRUE(c->StartAgain());
  expect_up("started again");
}

TEST(NewVelmoraExporterTest, RefusedConnectionStringOrNoInstanceGivesNoExporter) {
  struct Case {
    std::string what;
    exporter::Config cfg;
    std::string logged;
  };
  exporter::Config bad_dsn = ConfigFor(5432);
  // The port is not a number, so the string is refused when opened. A well-formed address with no
  // server behind it would still give an exporter, as the lifecycle test shows.
  bad_dsn.Instances[0].Connection.DSN = "host=127.0.0.1 port=notaport";
  std::vector<Case> cases = {
      {"connection string refused", bad_dsn, "Failed to open database: "},
      {"no instance", exporter::Config{}, "Failed to load config: no instance configured"},
  };
  for (const auto& c : cases) {
    size_t mark = LogCapture::Get().Mark();
    EXPECT_EQ(NewVelmoraExporterFromConfig(c.cfg), nullptr) << c.what;
    auto lines = LogCapture::Get().Lines(mark, c.logged);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].rfind("[ERROR] ", 0), 0u);
    EXPECT_EQ(CountPrefix(Messages(mark), "VelmoraExporter initialized successfully"), 0u);
  }
}

// Through the command line and the configuration file, as the process builds it.
struct Flags {
  // Declared first because members are initialised in this order and both flag groups below are
  // defined on app.
  cli::App app{"velmora_exporter"};
  exporter::ScrapeFlags scrape = exporter::DefineScrapeFlags(app);
  exporter::ConfigFlags config = exporter::DefineFlags(app);
  exporter::CommandLine Line(std::vector<std::string> args) {
    // The result holds a pointer to app, so the Flags object must outlive the CommandLine.
    return exporter::CommandLine{&app, std::move(args), scrape, config};
  }
};

TEST(NewVelmoraExporterTest, OnlyTheFirstConfiguredInstanceIsScraped) {
  auto& c = Workload::Get().cluster();
  rig::TempDir dir;
  // The second instance gets a port without a server, so the pg_up of 1 below can come only from
  // the first.
  int unused = rig::FreePort();
  std::string path = dir.Write("c.yaml", fmt::format("instances:\n"
                                                     "  - name: first\n"
                                                     "    connection:\n"
                                                     "      host: 127.0.0.1\n"
                                                     "      port: {}\n"
                                                     "      user: postgres\n"
                                                     "      dbname: shop\n"
                                                     "      sslmode: disable\n"
                                                     "  - name: second\n"
                                                     "    connection:\n"
                                                     "      host: 127.0.0.1\n"
                                                     "      port: {}\n",
                                                     c.port(), unused));
  Flags f;
  size_t mark = LogCapture::Get().Mark();
  auto exp = NewVelmoraExporter(exporter::LoadConfig(f.Line({"--config=" + path})));
  ASSERT_TRUE(exp);
  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "Creating new VelmoraExporter"));
  EXPECT_TRUE(Contains(msgs, "Connecting to Velmora instance: first"));
  EXPECT_TRUE(Contains(msgs, "Successfully connected to database, initializing exporters"));
  EXPECT_EQ(CountPrefix(msgs, "Connecting to Velmora instance: second"), 0u);

  VectorSink sink;
  exp->Collect(sink);
  EXPECT_EQ(Single(sink, "pg_up"), 1);
  const std::vector<std::string> base = {
      "first", "postgres:******//127.0.0.1:" + std::to_string(c.port()) + "/shop"};
  for (const auto& s : sink.samples) {
    // Guards the begin() + 2 below against running past the end of a shorter vector.
    ASSERT_GE(s.label_values.size(), 2u);
    // Instance and uri must be the first two label values of each sample, in that order.
    EXPECT_EQ(std::vector<std::string>(s.label_values.begin(), s.label_values.begin() + 2), base)
        << s.desc->name;
  }
  // Connected to shop: the tables of the postgres database are not sized.
  EXPECT_TRUE(sink.Named("pg_table_size_bytes").empty());
}

TEST(NewVelmoraExporterTest, MissingConfigurationFileGivesNoExporter) {
  rig::TempDir dir;
  Flags f;
  size_t mark = LogCapture::Get().Mark();
  // File only names a path and nothing is written there, so loading fails. NewVelmoraExporter
  // receives that failure, logs it and returns null without trying to connect.
  EXPECT_EQ(
      NewVelmoraExporter(exporter::LoadConfig(f.Line({"--config=" + dir.File("absent.yaml")}))),
      nullptr);
  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, "Creating new VelmoraExporter"));
  EXPECT_EQ(CountPrefix(msgs, "Failed to load config: "), 1u);
  EXPECT_EQ(CountPrefix(msgs, "Connecting to Velmora instance"), 0u);
}

}  // namespace
}  // namespace metrics
