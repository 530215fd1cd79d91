// A scrape ends by its deadline: the area running is cut and cancelled on the server, the rest
// are skipped, and the scrape-health families say which areas delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "areas1_workload.h"
#include "metrics/velmora_exporter.h"
#include "rig/table_lock.h"

namespace metrics {
namespace {

using namespace areas1_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The areas that NewExporter's scrapes report health for, in the order the skipped list of the
// cut-short warning names them. "sizes" comes last, so an area stuck there leaves none behind it
// to be skipped.
const char* const kAreas[] = {"info",         "activity",    "bgwriter", "database", "user_tables",
                              "user_indexes", "replication", "locks",    "sizes"};

// A sink whose gathering has a deadline, as a scrape request's has.
class DeadlineSink : public VectorSink {
 public:
  explicit DeadlineSink(base::Deadline d) { set_deadline(std::move(d)); }
  // Gives -1 when the area sent no success sample, so a missing health sample fails a check for 0
  // as well as a check for 1.
  double Success(const std::string& area) const {
    const auto* s = Find("velmora_exporter_collector_success", {area});
    return s ? s->value : -1;
  }
};

// The SelfMetrics argument makes the exporter send the health families that Success reads. Its two
// strings come back as the label values of the build info sample.
std::unique_ptr<VelmoraExporter> NewExporter(const std::shared_ptr<velmora::DB>& db) {
  return std::make_unique<VelmoraExporter>(areas::AreaContext{db, kInstance, kUri},
                                           VelmoraExporter::Clock(),
                                           SelfMetrics{true, "9.9.9", "abc123"});
}

// A cluster with one table that sizing would wait for when it is locked.
class LockedTable {
 public:
  LockedTable() : cluster_(rig::PgCluster::Start()) {
    if (cluster_) cluster_->Psql("CREATE TABLE public.busy(id int); INSERT INTO busy VALUES (1)");
  }
  rig::PgCluster& cluster() { return *cluster_; }
  // A failed ASSERT returns from this method only, not from the test that called it, which is why
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Lock() {
    lock_ = std::make_unique<rig::TableLock>(*cluster_, "public.busy");
    ASSERT_TRUE(lock_->held());
  }
  void Release() { lock_.reset(); }
  // Sessions of the exporter under test that wait for a lock.
  std::string WaitingExporterSessions() {
    // The count comes back as psql's text, so callers compare it with "0" or "1" as strings.
    return cluster_->Psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vx_under_test' AND "
        "wait_event_type = 'Lock'");
  }

 private:
  // Members are destroyed in reverse order, so the lock goes first, while the cluster it was taken
  // on still exists. Keep lock_ declared after cluster_.
  std::unique_ptr<rig::PgCluster> cluster_;
  std::unique_ptr<rig::TableLock> lock_;
};

TEST(ScrapeDeadlineTest, ALockedTableCutsTheSizesAreaOnlyAndItsStatementIsCancelled) {
  LockedTable t;
  ASSERT_NO_FATAL_FAILURE(t.Lock());
  auto exp = NewExporter(OpenExporterDB(t.cluster()));

  // The lock is let go only after Collect returns, on this same thread, so nothing but the
  // deadline can end the wait. The 4 s bound below leaves 2 s of slack over the deadline.
  DeadlineSink sink(base::Deadline::After(2s));
  // Marked before the scrape, so that the lines read back later are those logged from here on and
  // not those of earlier tests.
  const size_t mark = LogCapture::Get().Mark();
  const auto t0 = Clock::now();
  exp->Collect(sink);
  EXPECT_LT(Clock::now() - t0, 4s);
  // The statement was cancelled, not left waiting on the server.
  EXPECT_EQ(t.WaitingExporterSessions(), "0");

  for (const char* area : kAreas) {
    EXPECT_EQ(sink.Success(area), std::string(area) == "sizes" ? 0 : 1) << area;
  }
  EXPECT_EQ(Single(sink, "pg_up"), 1);
  EXPECT_FALSE(sink.Named("pg_stat_user_tables_seq_scan_total").empty());
  EXPECT_TRUE(sink.Named("pg_table_size_bytes").empty());
  auto warnings = LogCapture::Get().Lines(mark, "Metrics collection cut short");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("areas cut: sizes; areas skipped: none"), std::string::npos)
      << warnings[0];
  EXPECT_EQ(warnings[0].rfind("[WARNING] ", 0), 0u) << warnings[0];

  // Released, the next scrape is whole again and warns of nothing.
  ASSERT_NO_FATAL_FAILURE(t.Release());
  DeadlineSink next(base::Deadline::After(30s));
  const size_t mark2 = LogCapture::Get().Mark();
  exp->Collect(next);
  for (const char* area : kAreas) EXPECT_EQ(next.Success(area), 1) << area;
  EXPECT_FALSE(next.Named("pg_table_size_bytes").empty());
  EXPECT_TRUE(LogCapture::Get().Lines(mark2, "Metrics collection cut short").empty());
}

TEST(ScrapeDeadlineTest, APassedDeadlineSkipsEveryAreaAndSaysSo) {
  auto& c = Workload::Get().cluster();
  auto exp = NewExporter(OpenExporterDB(c));
  // The deadline lies one second in the past before Collect starts, so no area may begin.
  DeadlineSink sink(base::Deadline::At(Clock::now() - 1s));
  const size_t mark = LogCapture::Get().Mark();
  exp->Collect(sink);
  // Expecting 0 rather than -1 means that a skipped area must still send its health sample.
  for (const char* area : kAreas) EXPECT_EQ(sink.Success(area), 0) << area;
  EXPECT_TRUE(sink.Named("pg_up").empty());
  auto msgs = Messages(mark);
  EXPECT_FALSE(Contains(msgs, "Collecting Velmora info metrics"));
  const std::string warning = fmt::format("{}", fmt::join(msgs, "\n"));
  EXPECT_NE(warning.find("Metrics collection cut short by the scrape deadline after "),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("areas cut: none; areas skipped: info, activity, bgwriter, database, "
                         "user_tables, user_indexes, replication, locks, sizes"),
            std::string::npos);
  // The build info does not depend on any area having run, so it is there even in a scrape that
  // skipped them all.
  ASSERT_NE(sink.Find("velmora_exporter_build_info", {"9.9.9", "abc123"}), nullptr);
}

TEST(ScrapeDeadlineTest, HealthFamiliesAreOnlyThereWhenAskedFor) {
  auto& c = Workload::Get().cluster();
  // Built without SelfMetrics, so each sample must belong to a pg_ family.
  VelmoraExporter plain({OpenExporterDB(c), kInstance, kUri});
  DeadlineSink sink(base::Deadline::After(30s));
  plain.Collect(sink);
  for (const auto& s : sink.samples) EXPECT_EQ(s.desc->name.rfind("pg_", 0), 0u) << s.desc->name;

  DeadlineSink health(base::Deadline::After(30s));
  NewExporter(OpenExporterDB(c))->Collect(health);
  for (const char* area : kAreas) {
    EXPECT_EQ(health.Success(area), 1) << area;
    const auto* d = health.Find("velmora_exporter_collector_duration_seconds", {area});
    ASSERT_NE(d, nullptr) << area;
    EXPECT_GE(d->value, 0);
    EXPECT_LT(d->value, 30);
  }
  // Health adds a success and a duration sample for each area and one build info sample: 2 * 9 + 1
  // = 19 more than the plain scrape. This holds only while both scrapes find the same objects in
  // the workload cluster.
  EXPECT_EQ(health.samples.size(), sink.samples.size() + 2 * std::size(kAreas) + 1);
}

TEST(ScrapeDeadlineTest, ABackendTerminatedMidScrapeFailsThatAreaAndTheNextScrapeIsWhole) {
  LockedTable t;
  ASSERT_NO_FATAL_FAILURE(t.Lock());
  auto exp = NewExporter(OpenExporterDB(t.cluster()));
  // Terminates the exporter's session once it waits behind the lock, then lets the lock go.
  std::thread killer([&] {
    // Polled from a second thread because Collect blocks the main one while its statement waits
    // for the lock.
    rig::Process::WaitFor([&] { return t.WaitingExporterSessions() == "1"; }, 30s);
    t.cluster().Psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
        "'vx_under_test' AND wait_event_type = 'Lock'");
  });
  DeadlineSink sink(base::Deadline::After(30s));
  exp->Collect(sink);
  // Joined before any check: the thread uses `t` by reference, and destroying a std::thread that
  // is still joinable ends the whole program. Put no ASSERT between its start and this line.
  killer.join();
  EXPECT_EQ(sink.Success("sizes"), 0);
  EXPECT_EQ(sink.Success("info"), 1);

  // The table stays locked until here, so the first scrape's sizes area could not have succeeded
  // late.
  ASSERT_NO_FATAL_FAILURE(t.Release());
  DeadlineSink next(base::Deadline::After(30s));
  // The same exporter is used again, so it has to recover from the loss of its terminated session
  // by itself.
  exp->Collect(next);
  for (const char* area : kAreas) EXPECT_EQ(next.Success(area), 1) << area;
}

TEST(ScrapeDeadlineTest, AServerErrorAmidTheSizeRowsFailsTheAreaWhichKeepsItsRowsAndLogsAtDebug) {
  auto c = rig::PgCluster::Start();
  ASSERT_TRUE(c);
  // A pg_database of the test's own whose second row names no database: sizing it is an error
  // that the server sends after the first row.
  c->Psql(
      "CREATE SCHEMA compat; CREATE VIEW compat.pg_database AS SELECT oid, datname, datistemplate "
      "FROM pg_catalog.pg_database WHERE datname = 'postgres' UNION ALL SELECT 0::oid, "
      "'vanished'::name, false");
  // PostgreSQL searches pg_catalog first unless the path names it, so it is listed after compat to
  // let the view hide the real pg_database.
  auto exp = NewExporter(OpenExporterDB(*c, "postgres", " search_path=compat,pg_catalog"));

  DeadlineSink sink(base::Deadline::After(30s));
  const size_t mark = LogCapture::Get().Mark();
  exp->Collect(sink);
  for (const char* area : kAreas) {
    EXPECT_EQ(sink.Success(area), std::string(area) == "sizes" ? 0 : 1) << area;
  }
  const auto* kept = sink.Find("pg_database_size_bytes", {"postgres"});
  ASSERT_NE(kept, nullptr) << "the row read before the error";
  EXPECT_EQ(sink.Find("pg_database_size_bytes", {"vanished"}), nullptr);
  // The total is the sum of the rows read before the error, here the single postgres row.
  EXPECT_EQ(Single(sink, "pg_database_size_total_bytes"), kept->value);
  EXPECT_NE(sink.Find("pg_tablespace_size_bytes", {"pg_default"}), nullptr) << "later steps ran";

  auto lines = LogCapture::Get().Lines(mark, "");
  auto from = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Collecting size metrics") != std::string::npos;
  });
  auto to = std::find_if(from, lines.end(), [](const std::string& l) {
    return l.find("Size metrics collection completed in ") != std::string::npos;
  });
  // This covers a missing start line too: if `from` is the end, the second search begins there and
  // also gives the end. The loop below dereferences `to`, so it must not run in either case.
  ASSERT_NE(to, lines.end());
  for (auto it = from; it <= to; ++it) EXPECT_EQ(it->rfind("[DEBUG] ", 0), 0u) << *it;

  // Without the view the next scrape delivers: the 0 came from the broken rows.
  c->Psql("DROP VIEW compat.pg_database");
  DeadlineSink next(base::Deadline::After(30s));
  exp->Collect(next);
  for (const char* area : kAreas) EXPECT_EQ(next.Success(area), 1) << area;
}

}  // namespace
}  // namespace metrics
