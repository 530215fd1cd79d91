// Declared areas run by the exporter against a real PostgreSQL 15: a result kept for the area's
// min_interval is sent again and is dropped once the instance stops answering, and an area's own
// timeout cuts its statement without cutting the scrape.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "areas/declaration.h"
#include "areas1_workload.h"
#include "metrics/velmora_exporter.h"

namespace metrics {
namespace {

using namespace areas1_test;
using namespace std::chrono_literals;

// Each test builds an exporter around made-up area declarations, collects it into a sink and
// checks both the area's own family and its health sample. A declaration pairs a read function
// with a table of the families filled from the struct that the read writes; DeclaredArea wraps it
// and the exporter is given pointers to the wrappers. The hand-written reads share one counter,
// which tells a result sent again from one read anew.
struct Answer {
  int64_t value = 0;
};

// Counts attempts across both instantiations of readAnswer, so a test that checks it must reset it
// first.
std::atomic<int> reads{0};
// The statement the made-up areas run; the sleeping one outlives its area's timeout.
constexpr std::string_view kQuick = "SELECT 42";
constexpr std::string_view kSleeping = "SELECT 7 FROM pg_sleep(30)";

// The statement is a template argument, so each one yields a plain function that fits a
// declaration's read field without captured state.
template <const std::string_view& Sql>
areas::Outcome readAnswer(velmora::DB& db, Answer& a, const areas::None&) {
  // Counted before the query runs, so an attempt against a stopped server counts too.
  ++reads;
  // On failure nothing is sent, which keeps the initial 0 in the answer from being exported as a
  // value.
  if (auto st = db.QueryRow(Sql, {}, &a.value); !st.ok())
    return {false, areas::Outcome::Send::kNothing};
  return {};
}

constexpr areas::Row<Answer> kFamilies[] = {
    {.value = areas::Value<&Answer::value>, .family = "made_up_answer", .help = "The answer."},
};

// An hour far outlasts the test, so a second read can only mean that the kept result was dropped,
// not that it expired.
const areas::Declaration<Answer> kKept{
    .area = {"made_up", "Collecting made-up metrics", "Made-up metrics collection completed in {}",
             areas::Scope::kInstance, 1h},
    .read = readAnswer<kQuick>,
    .families = kFamilies,
};

// The 0ns fills the interval's place so that 300ms lands in the timeout's.
const areas::Declaration<Answer> kSlow{
    .area = {"made_up_slow", "Collecting slow made-up metrics",
             "Slow made-up metrics collection completed in {}", areas::Scope::kInstance, 0ns,
             300ms},
    .read = readAnswer<kSleeping>,
    .families = kFamilies,
};

// An area of one row read through its table.
constexpr std::string_view kOneRowSql = "SELECT 42 AS value";
constexpr areas::Row<Answer> kOneRowColumns[] = {
    {"value", &Answer::value, "made_up_row_value", "The row's value."},
};
const areas::Declaration<Answer, Answer> kOneRow{
    .area = {"made_up_row", "Collecting one made-up row",
             "One made-up row collection completed in {}"},
    .read = areas::OneRow<kOneRowColumns, kOneRowSql>,
    .rows = kOneRowColumns,
    .records = &areas::detail::Whole<Answer>,
};

class ScrapeSink : public VectorSink {
 public:
  // 20s lies between the slow area's 300ms timeout and its 30s sleep, so a statement that was not
  // cut would run past this deadline.
  ScrapeSink() { set_deadline(base::Deadline::After(20s)); }
  double Value(const std::string& family, const std::vector<std::string>& own = {}) const {
    const auto* s = Find(family, own);
    // -1 marks a missing sample; the values expected of real samples here are 0, 1 and 42.
    return s ? s->value : -1;
  }
};

// The tests declare their areas before the exporter that points to them, so the areas are
// destroyed after it.
std::unique_ptr<VelmoraExporter> NewExporter(const std::string& dsn,
                                             std::vector<const areas::Declared*> added) {
  return std::make_unique<VelmoraExporter>(
      areas::AreaContext{areas_test::Open(dsn), kInstance, kUri}, VelmoraExporter::Clock(),
      SelfMetrics{true, "9.9.9", "abc123"}, false, std::move(added));
}

TEST(DeclaredAreasTest, AKeptResultIsSentAgainUntilTheInstanceStopsAnswering) {
  // This test stops its server, so it starts one of its own instead of using the shared
  // workload's.
  auto cluster = rig::PgCluster::Start();
  const areas::DeclaredArea kept(kKept);
  auto exp = NewExporter(cluster->Dsn("postgres"), {&kept});
  reads = 0;
  for (int i = 0; i < 3; ++i) {
    ScrapeSink sink;
    exp->Collect(sink);
    EXPECT_EQ(sink.Value("made_up_answer"), 42) << "scrape " << i;
    EXPECT_EQ(sink.Value("velmora_exporter_collector_success", {"made_up"}), 1) << "scrape " << i;
  }
  EXPECT_EQ(reads, 1) << "the statement ran once in three scrapes";

  cluster->Stop();
  ScrapeSink down;
  exp->Collect(down);
  EXPECT_EQ(down.Value("pg_up"), 0);
  EXPECT_EQ(down.Value("made_up_answer"), -1) << "nothing kept from before the outage";
  EXPECT_EQ(down.Value("velmora_exporter_collector_success", {"made_up"}), 0);
  // The outage scrape tried the statement again although the hour was not over.
  EXPECT_EQ(reads, 2);

  ASSERT_TRUE(cluster->StartAgain());
  ScrapeSink up;
  exp->Collect(up);
  EXPECT_EQ(up.Value("pg_up"), 1);
  EXPECT_EQ(up.Value("made_up_answer"), 42);
  EXPECT_EQ(reads, 3);
}

TEST(DeclaredAreasTest, AnAreasOwnTimeoutCutsItsStatementOnly) {
  auto& c = Workload::Get().cluster();
  const areas::DeclaredArea slow(kSlow);
  const areas::DeclaredArea kept(kKept);
  // The slow area comes first, so the other one's success shows that the scrape went on after the
  // timeout.
  auto exp = NewExporter(c.Dsn("postgres"), {&slow, &kept});
  ScrapeSink sink;
  // Taken before the scrape, so that only log lines written from here on are searched.
  const size_t mark = LogCapture::Get().Mark();
  exp->Collect(sink);
  EXPECT_EQ(sink.Value("velmora_exporter_collector_success", {"made_up_slow"}), 0);
  EXPECT_EQ(sink.Value("velmora_exporter_collector_success", {"made_up"}), 1)
      << "the area after it still runs";
  EXPECT_EQ(sink.Value("made_up_answer"), 42);
  EXPECT_FALSE(sink.deadline().Expired());
  // Its own timeout is not the scrape's deadline.
  EXPECT_TRUE(LogCapture::Get().Lines(mark, "cut short by the scrape deadline").empty())
      << LogCapture::Get().Since(mark);
  // The sleeping statement was cancelled on the server.
  EXPECT_TRUE(c.WaitForStatistics(
      "SELECT count(*) = 0 FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' AND pid <> "
      "pg_backend_pid()",
      "postgres", 20s));
}

TEST(DeclaredAreasTest, AnAreaOfOneRowReadsItThroughItsTable) {
  auto& c = Workload::Get().cluster();
  const areas::DeclaredArea one(kOneRow);
  auto exp = NewExporter(c.Dsn("postgres"), {&one});
  ScrapeSink sink;
  exp->Collect(sink);
  EXPECT_EQ(sink.Value("made_up_row_value"), 42);
  EXPECT_EQ(sink.Value("velmora_exporter_collector_success", {"made_up_row"}), 1);
  // A server that cannot run the statement: nothing is sent and the area fails.
  auto down = NewExporter("host=127.0.0.1 port=1 user=x dbname=x connect_timeout=2", {&one});
  ScrapeSink none;
  down->Collect(none);
  EXPECT_EQ(none.Value("made_up_row_value"), -1);
  // The health sample is still sent, at 0; a missing one would read as -1.
  EXPECT_EQ(none.Value("velmora_exporter_collector_success", {"made_up_row"}), 0);
}

}  // namespace
}  // namespace metrics
