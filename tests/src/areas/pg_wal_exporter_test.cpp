/*
 * Runs the WAL area's exporter against live PostgreSQL servers and compares the samples it sends
 * with what psql reads from the same server. Position and counters can move at any time, so the
 * usual check is a bracket: read by psql, collect into a VectorSink, read again, and expect the
 * exported value between the two. The tests on the primary share one cluster whose archive_command
 * is server-wide state, so the two archiving tests set it first through SetArchiveCommand and then
 * go through ArchiveRound. Log checks use a mark taken before the scrape. A standby and a cluster
 * that never archived cover the remaining cases.
 */
#include "areas/pg_wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/areas/declared.h"
#include "src/metrics/areas1_workload.h"

namespace metrics {
namespace {

using areas1_test::Contains;
using areas1_test::Messages;
using areas1_test::Single;
using areas_test::LogCapture;
using areas_test::VectorSink;

constexpr const char* kInstance = "wal-instance";
constexpr const char* kUri = "postgres:******@127.0.0.1:5432/postgres";

// Archiving on from the start (archive_mode needs a restart); each test sets its own command.
rig::PgCluster& WalCluster() {
  // Started by the first test that calls this and kept until the process ends, so tables, archiver
  // counters and the archive_command left by one test are what the next one finds. Tests therefore
  // compare with readings of their own, not with fixed totals.
  static std::unique_ptr<rig::PgCluster> c = [] {
    rig::PgOptions o;
    // The command `false` exits with a non-zero status, so archive attempts fail until a test sets
    // another command. With autovacuum off, routine vacuums add no WAL between two readings.
    o.conf = {"autovacuum = off", "archive_mode = on", "archive_command = 'false'"};
    return rig::PgCluster::Start(o);
  }();
  // The function returns a reference and has no way to report a cluster that did not start, so
  // this ends the whole test program.
  if (!c) std::abort();
  return *c;
}

// EXPECT_FALSE records the failure and lets the function go on, so empty text ends as -1 instead
// of the exception std::stod throws when it finds no number.
double Number(const std::string& text) {
  EXPECT_FALSE(text.empty());
  return text.empty() ? -1 : std::stod(text);
}

// Sets archive_command and waits until new sessions see it.
void SetArchiveCommand(rig::PgCluster& c, const std::string& command) {
  // The command is pasted between single quotes and so must contain none itself. ALTER SYSTEM is
  // refused inside a transaction block, and a call of its own keeps it apart from the reload. The
  // setting is stored on the server and outlives the calling test.
  c.Psql("ALTER SYSTEM SET archive_command = '" + command + "'");
  c.Psql("SELECT pg_reload_conf()");
  // pg_reload_conf only signals the server and returns before the configuration has been read
  // again, hence the polling.
  EXPECT_TRUE(rig::Process::WaitFor([&] { return c.Psql("SHOW archive_command") == command; },
                                    std::chrono::seconds(20)));
}

// Writes some WAL and starts a new segment, so that the archiver has a file to deal with.
void WriteAndSwitch(rig::PgCluster& c) {
  c.Psql(
      "CREATE TABLE IF NOT EXISTS wal_load(id int, note text);"
      "INSERT INTO wal_load SELECT g, repeat('w', 100) FROM generate_series(1, 2000) g");
  // pg_switch_wal does nothing when no WAL was written since the last switch, so the insert has to
  // come first. The 2000 notes of 100 characters are about 200,000 bytes, far short of a default
  // 16 MB segment; without the switch the archiver would have nothing to pick up.
  c.Psql("SELECT pg_switch_wal()");
}

// One state of pg_stat_archiver, from psql or from a sink. Times are Unix seconds with 0 for
// never. All fields are double, so one pointer to member can select the counter ArchiveRound waits
// for.
struct ArchiverReading {
  double archived, failed, last_archived, last_failed;
};

ArchiverReading ReadArchiver(rig::PgCluster& c) {
  // NULL times become 0, the value the exporter also sends for never, so both sources compare as
  // plain numbers.
  auto rows = areas_test::PsqlRows(
      c.Psql("SELECT archived_count, failed_count, "
             "COALESCE(EXTRACT(EPOCH FROM last_archived_time), 0), "
             "COALESCE(EXTRACT(EPOCH FROM last_failed_time), 0) FROM pg_stat_archiver"));
  EXPECT_EQ(rows.size(), 1u);
  // EXPECT_EQ does not stop the function, so the shape is tested again before indexing. The -1
  // values lie below real counts: used as an upper bound they fail the comparison, and in
  // ArchiveRound's wait they never count as growth.
  if (rows.size() != 1 || rows[0].size() != 4) return {-1, -1, -1, -1};
  return {Number(rows[0][0]), Number(rows[0][1]), Number(rows[0][2]), Number(rows[0][3])};
}

// The values fill the struct by position, so their order must follow its fields: both counts, then
// both times.
ArchiverReading FromSink(const VectorSink& sink) {
  return {Single(sink, "pg_stat_archiver_archived_count_total"),
          Single(sink, "pg_stat_archiver_failed_count_total"),
          Single(sink, "pg_stat_archiver_last_archived_time"),
          Single(sink, "pg_stat_archiver_last_failed_time")};
}

// Each exported value lies between the superuser's readings taken just before and just after.
void ExpectBetween(const ArchiverReading& got, const ArchiverReading& before,
                   const ArchiverReading& after) {
  // Epoch seconds travel as text with microseconds; allow for the last binary digit.
  constexpr double kSlack = 1e-3;
  // The counts need no slack, because a double holds whole numbers of this size exactly.
  EXPECT_GE(got.archived, before.archived);
  EXPECT_LE(got.archived, after.archived);
  EXPECT_GE(got.failed, before.failed);
  EXPECT_LE(got.failed, after.failed);
  // With before.last_archived at 1700000000.123456, a value down to 1700000000.122456 is accepted.
  EXPECT_GE(got.last_archived, before.last_archived - kSlack);
  EXPECT_LE(got.last_archived, after.last_archived + kSlack);
  EXPECT_GE(got.last_failed, before.last_failed - kSlack);
  EXPECT_LE(got.last_failed, after.last_failed + kSlack);
}

// Subtracting the zero position turns an LSN into a byte count: 0/3000060 gives 50331744. The
// function raises an error during recovery, so the standby test has a statement of its own.
constexpr const char* kPositionSQL = "SELECT pg_current_wal_lsn() - '0/0'::pg_lsn";

// `extra` is appended to the connection string as it is, so it must begin with a space.
std::shared_ptr<velmora::DB> OpenMonitor(rig::PgCluster& c, const std::string& extra = "") {
  return areas_test::Open(areas_test::MonitorDsn(c) + extra);
}

// One scrape, a WAL file to archive, the wait until the archiver has counted it in `counter`,
// and a second scrape that must lie between psql readings taken around it.
void ArchiveRound(rig::PgCluster& c, double ArchiverReading::*counter, ArchiverReading& start,
                  ArchiverReading& got) {
  // A failed ASSERT returns from this function only and requires it to return void. That is why
  // the readings go back through `start` and `got`, and why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  auto exporter = areas::Declare<areas::kWalArea>().New({db, kInstance, kUri});
  VectorSink first;
  ASSERT_TRUE(exporter->Collect(first, *db));
  start = FromSink(first);

  WriteAndSwitch(c);
  // `counter` picks the field: with failed at 3 in `start`, the wait ends at the first reading of
  // 4 or more. `start` must be taken before the switch, or the growth could already be part of it.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return ReadArchiver(c).*counter > start.*counter; },
                                    std::chrono::seconds(60)))
      << c.Psql("SELECT * FROM pg_stat_archiver");

  // Read afresh rather than reusing the reading that ended the wait: the archiver retries a
  // failing command, so the counter may have moved on since.
  auto before = ReadArchiver(c);
  VectorSink second;
  ASSERT_TRUE(exporter->Collect(second, *db));
  auto after = ReadArchiver(c);
  got = FromSink(second);
  ExpectBetween(got, before, after);
}

TEST(PgWalExporter, PositionLiesBetweenReadingsAndGrowsWithWal) {
  auto& c = WalCluster();
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  auto exporter = areas::Declare<areas::kWalArea>().New({db, kInstance, kUri});

  double before = Number(c.Psql(kPositionSQL));
  VectorSink first;
  // Taken before the first scrape, so the count of probe messages at the end covers both scrapes.
  size_t mark = LogCapture::Get().Mark();
  ASSERT_TRUE(exporter->Collect(first, *db));
  double after = Number(c.Psql(kPositionSQL));
  double p1 = Single(first, "pg_wal_position_bytes");
  EXPECT_GE(p1, before);
  EXPECT_LE(p1, after);
  EXPECT_GT(p1, 0);

  // Rows are written until the position has moved a million bytes past the first reading: how
  // much WAL a statement leaves differs between releases.
  c.Psql("CREATE TABLE IF NOT EXISTS wal_growth(id int, note text)");
  // Each poll inserts 5000 notes of 200 characters, a million bytes of text, so few rounds are
  // needed. `written` lives outside the lambda because the failure message and the lower bound for
  // the second scrape use its last value.
  double written = 0;
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        c.Psql("INSERT INTO wal_growth SELECT g, repeat('g', 200) FROM generate_series(1, 5000) g");
        written = Number(c.Psql(kPositionSQL));
        return written - p1 >= 1000000;
      },
      std::chrono::seconds(60)))
      << "the WAL position moved only " << written - p1 << " bytes";
  VectorSink second;
  ASSERT_TRUE(exporter->Collect(second, *db));
  double p2 = Single(second, "pg_wal_position_bytes");
  EXPECT_GE(p2 - p1, 1000000);
  // `written` was read before the second scrape began and the insert position does not go back, so
  // it is a firm lower bound.
  EXPECT_GE(p2, written);
  EXPECT_LE(p2, Number(c.Psql(kPositionSQL)));

  auto msgs = Messages(mark);
  EXPECT_TRUE(Contains(msgs, fmt::format("Server version {} uses the wal WAL functions",
                                         c.Psql("SHOW server_version_num"))))
      << fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_TRUE(Contains(msgs, fmt::format("WAL position: {} bytes (current)", p1)));
  // The names are asked for once, on the first scrape.
  size_t probes = 0;
  // Each matching message adds true as 1. The same exporter made both scrapes, so asking again on
  // the second would give 2.
  for (const auto& m : msgs) probes += m.find("uses the wal WAL functions") != std::string::npos;
  EXPECT_EQ(probes, 1u);
}

TEST(PgWalExporter, FailingArchiveCommandCountsFailuresAndTheirTime) {
  auto& c = WalCluster();
  // Set even though the cluster starts with this command, so that the test does not depend on what
  // ran before it.
  SetArchiveCommand(c, "false");
  ArchiverReading start{}, got{};
  ASSERT_NO_FATAL_FAILURE(ArchiveRound(c, &ArchiverReading::failed, start, got));
  EXPECT_GT(got.failed, start.failed);
  EXPECT_GT(got.last_failed, 0);
  EXPECT_GE(got.last_failed, start.last_failed);
  // Nothing was archived meanwhile.
  EXPECT_EQ(got.archived, start.archived);
  // Both values came through the exporter in the same way, so an unchanged time gives the same
  // double and needs no slack.
  EXPECT_EQ(got.last_archived, start.last_archived);
  // Unix seconds, not milliseconds or a duration: close to the server's clock.
  double now = Number(c.Psql("SELECT EXTRACT(EPOCH FROM now())"));
  // Milliseconds would be about a thousand times `now` and break this bound; a duration such as 30
  // would fall below the next one. The extra second leaves room for rounding.
  EXPECT_LE(got.last_failed, now + 1);
  EXPECT_GT(got.last_failed, now - 3600);
}

TEST(PgWalExporter, SucceedingArchiveCommandCountsArchivedFilesAndTheirTime) {
  auto& c = WalCluster();
  const std::string archive = c.dir() + "/archive";
  const std::string theirs = c.ServerPath(archive);  // the server may run in a root
  // The server replaces %p with the path of the segment and %f with its file name. The directory
  // is made by the command itself, and `&&` turns a failed mkdir into a failed attempt.
  SetArchiveCommand(c, "mkdir -p " + theirs + " && cp %p " + theirs + "/%f");
  ArchiverReading start{}, got{};
  ASSERT_NO_FATAL_FAILURE(ArchiveRound(c, &ArchiverReading::archived, start, got));
  // Segments refused under an earlier `false` are still waiting and are archived too, so the count
  // may rise by more than one.
  EXPECT_GT(got.archived, start.archived);
  EXPECT_GT(got.last_archived, start.last_archived);
  double now = Number(c.Psql("SELECT EXTRACT(EPOCH FROM now())"));
  EXPECT_LE(got.last_archived, now + 1);
  EXPECT_GT(got.last_archived, now - 3600);
  // The archiver did copy what it counts.
  std::string last = c.Psql("SELECT last_archived_wal FROM pg_stat_archiver");
  // Looks under `archive`, the path as this process sees it, while the command used the server's
  // view of the same directory.
  EXPECT_TRUE(std::filesystem::exists(archive + "/" + last)) << last;
  // Puts back the command the shared cluster started with.
  SetArchiveCommand(c, "false");
}

TEST(PgWalExporter, OnAStandbyThePositionIsTheReplayedOne) {
  auto& c = WalCluster();
  auto standby = rig::PgStandby::Start(c);
  ASSERT_TRUE(standby);
  c.Psql(
      "CREATE TABLE IF NOT EXISTS wal_replica(id int);"
      "INSERT INTO wal_replica SELECT generate_series(1, 1000)");
  // Read after the insert has committed. Once replay reaches this position, the exported value
  // cannot be lower.
  double primary = Number(c.Psql(kPositionSQL));
  // Gives -1 when the query fails or there is no replay position yet, which psql prints as empty
  // text. That is below every real position, so the wait simply goes on.
  auto replayed = [&] {
    auto r = standby->TryPsql("SELECT pg_last_wal_replay_lsn() - '0/0'::pg_lsn");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() || r.status != 0 ? -1.0 : std::stod(r.out);
  };
  ASSERT_TRUE(
      rig::Process::WaitFor([&] { return replayed() >= primary; }, std::chrono::seconds(60)));
  // The insert position is not there to read on a standby.
  EXPECT_NE(standby->TryPsql("SELECT pg_current_wal_lsn()").status, 0);

  // The monitoring role was created on the primary; a physical standby has the same roles, so the
  // login works here too.
  auto db = areas_test::Open("host=127.0.0.1 port=" + std::to_string(standby->port()) +
                             " user=vx_monitor password=mon-secret dbname=postgres "
                             "sslmode=disable");
  ASSERT_TRUE(db);
  double before = replayed();
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  EXPECT_TRUE(areas::Declare<areas::kWalArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  double after = replayed();
  double got = Single(sink, "pg_wal_position_bytes");
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  EXPECT_GE(got, primary);
  EXPECT_TRUE(Contains(Messages(mark), fmt::format("WAL position: {} bytes (replayed)", got)));
  // The standby's own archiver statistics, readable there too.
  auto rows =
      areas_test::PsqlRows(standby->TryPsql("SELECT failed_count FROM pg_stat_archiver").out);
  ASSERT_FALSE(rows.empty());
  // Exact equality works because a standby archives during recovery only with archive_mode
  // `always`; with `on` the count stands still.
  EXPECT_EQ(Single(sink, "pg_stat_archiver_failed_count_total"), Number(rows[0][0]));
}

TEST(PgWalExporter, FamiliesHelpTextsAndLabels) {
  auto& c = WalCluster();
  auto db = OpenMonitor(c);
  ASSERT_TRUE(db);
  VectorSink sink;
  areas::Declare<areas::kWalArea>().New({db, kInstance, kUri})->Collect(sink);
  const std::pair<std::string, std::string> want[] = {
      {"pg_wal_position_bytes", "Current WAL position in bytes (replayed position on a standby)"},
      {"pg_stat_archiver_archived_count_total", "Number of WAL files successfully archived"},
      {"pg_stat_archiver_failed_count_total", "Number of failed attempts to archive WAL files"},
      {"pg_stat_archiver_last_archived_time",
       "Time of the last successful archive operation in Unix seconds (0 if never)"},
      {"pg_stat_archiver_last_failed_time",
       "Time of the last failed archive operation in Unix seconds (0 if never)"},
  };
  // One sample of each family, in table order.
  std::vector<std::string> sent;
  for (const auto& s : sink.samples) sent.push_back(s.desc->name);
  // Comparing vectors checks order and duplicates as well as names. The lookups by name below do
  // not depend on order.
  EXPECT_EQ(sent, areas_test::FamilyNames(areas::Declare<areas::kWalArea>()));
  for (const auto& [name, help] : want) {
    auto samples = sink.Named(name);
    // Must stop the test on a mismatch, since samples[0] is read next.
    ASSERT_EQ(samples.size(), 1u) << name;
    EXPECT_EQ(samples[0]->desc->help, help);
  }
  for (const auto& s : sink.samples) {
    EXPECT_EQ(s.desc->label_names, (std::vector<std::string>{"instance", "uri"}));
    EXPECT_EQ(s.label_values, (std::vector<std::string>{kInstance, kUri}));
  }
}

// A cluster that never archived reports both times as 0, not as missing samples.
TEST(PgWalExporter, NeverArchivedTimesAreZero) {
  // The shared cluster may already have failed attempts on record, so this case needs a cluster of
  // its own.
  auto c = rig::PgCluster::Start();
  ASSERT_TRUE(c);
  auto db = OpenMonitor(*c);
  ASSERT_TRUE(db);
  VectorSink sink;
  ASSERT_TRUE(areas::Declare<areas::kWalArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  // Confirms that the server really holds NULL in both columns, so the zeros below stand for
  // never.
  EXPECT_EQ(c->Psql("SELECT last_archived_time IS NULL AND last_failed_time IS NULL FROM "
                    "pg_stat_archiver"),
            "t");
  EXPECT_EQ(Single(sink, "pg_stat_archiver_last_archived_time"), 0);
  EXPECT_EQ(Single(sink, "pg_stat_archiver_last_failed_time"), 0);
  EXPECT_EQ(Single(sink, "pg_stat_archiver_archived_count_total"), 0);
  EXPECT_EQ(Single(sink, "pg_stat_archiver_failed_count_total"), 0);
  EXPECT_GT(Single(sink, "pg_wal_position_bytes"), 0);
}

// A pg_stat_archiver of the test's own without failed_count fails the area, keeps the position.
TEST(PgWalExporter, FailedArchiverQueryKeepsThePositionAndFailsTheArea) {
  auto& c = WalCluster();
  areas_test::MakeSchema(c, "wal_nofail",
                         "CREATE VIEW wal_nofail.pg_stat_archiver AS SELECT archived_count, "
                         "last_archived_time, last_failed_time FROM pg_catalog.pg_stat_archiver;"
                         "GRANT USAGE ON SCHEMA wal_nofail TO PUBLIC;"
                         "GRANT SELECT ON wal_nofail.pg_stat_archiver TO PUBLIC");
  // PostgreSQL searches pg_catalog first unless the path names it. Naming it after wal_nofail lets
  // the view hide the system view while everything else still resolves.
  auto db = OpenMonitor(c, " search_path=wal_nofail,pg_catalog");
  ASSERT_TRUE(db);
  VectorSink sink;
  size_t mark = LogCapture::Get().Mark();
  double before = Number(c.Psql(kPositionSQL));
  EXPECT_FALSE(areas::Declare<areas::kWalArea>().New({db, kInstance, kUri})->Collect(sink, *db));
  double after = Number(c.Psql(kPositionSQL));
  // The failed query leaves its families in place with 0 instead of dropping them, so the number
  // of samples is the same as after a good scrape; the result of Collect and the log tell the two
  // apart.
  ASSERT_EQ(sink.samples.size(), areas_test::FamilyNames(areas::Declare<areas::kWalArea>()).size());
  EXPECT_GE(Single(sink, "pg_wal_position_bytes"), before);
  EXPECT_LE(Single(sink, "pg_wal_position_bytes"), after);
  EXPECT_EQ(Single(sink, "pg_stat_archiver_archived_count_total"), 0);
  EXPECT_EQ(Single(sink, "pg_stat_archiver_last_failed_time"), 0);
  EXPECT_TRUE(Contains(Messages(mark),
                       "Failed to query pg_stat_archiver: pq: column \"failed_count\" does not "
                       "exist"))
      << fmt::format("{}", fmt::join(Messages(mark), "\n"));
}

}  // namespace
}  // namespace metrics
