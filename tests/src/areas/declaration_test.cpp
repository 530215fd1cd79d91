/*
 * Runs a made-up area through DeclaredArea with a scripted read function in place of SQL, and
 * checks when it reads, what it sends and what it reports. A test sets the global script, builds
 * the area with Declare and calls scrape; that calls Read, which runs readRec, and then sends the
 * samples into a RecordingSink. The declaration's sent callback notes each count in the global
 * told. Both globals are shared by all the tests here, so the fixture resets them before each one.
 * The last test reads no data: it checks how an area describes the columns of its row records.
 */
#include "areas/declaration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/areas/pg_stat_test_support.h"

namespace areas {
namespace {

using namespace std::chrono_literals;

// One element of Rec::items: the name becomes the label and the size the value of a made_up_size
// sample.
struct Item {
  std::string name;
  int64_t size = 0;
};

// The record of a made-up area: what the read function leaves, and how often storage came back.
struct Rec {
  std::vector<Item> items;
  int64_t total = 0;
  int clears = 0;  // survives Clear: counts how often this storage was recycled
  // Empties the data but counts itself, so a record in use for the first time shows 0 and one
  // recycled twice shows 2.
  void Clear() {
    items.clear();
    total = 0;
    ++clears;
  }
};

// What the read function does on its next call, and what it saw.
struct Script {
  std::atomic<int> calls{0};
  // The clears of the record that the latest read was given. SetUp leaves it as it is, so it means
  // something only after a read of the test's own.
  std::atomic<int> last_clears{-1};
  // Changes only the success that readRec reports; the record is filled all the same, which lets a
  // test fail a read and still send what it holds.
  bool fail = false;
  Outcome::Send send = Outcome::Send::kAll;
  int items = 2;
};
// Global because readRec has no parameter through which a test could hand it settings.
Script script;

// Sets the total to the number of the call, so a result sent again can be told from a fresh one:
// the second read sends a made_up_total of 2. It appends without clearing, so it relies on being
// given an empty record.
Outcome readRec(velmora::DB&, Rec& r, const None&) {
  ++script.calls;
  script.last_clears = r.clears;
  for (int i = 0; i < script.items; ++i) r.items.push_back({"t" + std::to_string(i), 10 * i});
  r.total = script.calls;
  return {!script.fail, script.send};
}

// The total comes first and gives one sample, each item one more, so the default two items make
// three. Only the total is marked to be sent when the instance did not answer.
constexpr Row<Rec> kFamilies[] = {
    {.value = Value<&Rec::total>,
     .family = "made_up_total",
     .help = "Total.",
     .unanswered = Unanswered::kSend},
    {.value = PerRow<&Rec::items, &Item::size, &Item::name>,
     .family = "made_up_size",
     .help = "Size.",
     .labels = {"name"}},
};
static_assert(GaugeTableSound(Table<Rec>(kFamilies)));

// One entry for each time the area told how many samples it has.
struct Told {
  std::vector<size_t> counts;
} told;

// A min_interval of 0 makes every scrape read, and a max_series of 0 sets no limit.
Declaration<Rec> Declare(std::chrono::nanoseconds min_interval, size_t max_series, bool later) {
  return {
      .area = {"made_up", "Collecting made-up metrics",
               "Made-up metrics collection completed in {}", Scope::kInstance, min_interval, 0ns,
               max_series},
      .read = readRec,
      .families = kFamilies,
      .sent = [](const Rec&, size_t n) { told.counts.push_back(n); },
      .later = later,
  };
}

// Keeps family and value in the order of sending and leaves the labels out, so samples of two
// items differ here only by value.
class RecordingSink : public expo::SampleSink {
 public:
  void Send(expo::Sample s) override { seen.emplace_back(s.desc->name, s.value); }
  std::vector<std::pair<std::string, double>> seen;
};

class DeclarationTest : public ::testing::Test {
 protected:
  // The fixture is new for each test but script and told are not, so whatever the previous test
  // left must be undone here.
  void SetUp() override {
    script.calls = 0;
    script.fail = false;
    script.send = Outcome::Send::kAll;
    script.items = 2;
    told.counts.clear();
    // Never dialled: the made-up area sends no statement.
    auto opened = velmora::DB::Open("velmora", "host=127.0.0.1 port=1 user=x dbname=x");
    ASSERT_TRUE(opened.ok());
    db = *opened;
  }
  // Reads and sends as one scrape. A reading without a send function gives an empty result.
  // Without out the reading ends with this call and its storage goes back to the area; with out
  // the caller holds on to it.
  std::vector<std::pair<std::string, double>> scrape(const Area& a, Area::Reading* out = nullptr) {
    RecordingSink sink;
    Area::Reading r = a.Read(*db);
    if (r.send) r.send(sink);
    if (out) *out = std::move(r);
    return sink.seen;
  }
  std::shared_ptr<velmora::DB> db;
};

TEST_F(DeclarationTest, AResultYoungerThanMinIntervalIsSentAgainWithoutRunningTheStatements) {
  const auto d = Declare(1h, 0, false);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  const auto first = scrape(*area);
  ASSERT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scrape(*area), first);
  EXPECT_EQ(script.calls, 1);
  // The count is told for each of the four scrapes, also for the three that sent the kept result.
  EXPECT_EQ(told.counts, (std::vector<size_t>{3, 3, 3, 3}));

  // Dropped (the instance stopped answering): the next scrape reads anew.
  area->DropKept();
  const auto fresh = scrape(*area);
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(fresh.front(), (std::pair<std::string, double>{"made_up_total", 2}));
}

// Follows the record by its clears: three scrapes in a row see 0, 1 and 2, as each ends its
// reading before the next begins.
TEST_F(DeclarationTest, WithoutMinIntervalEveryScrapeRunsAndReusesTheStorage) {
  const auto d = Declare(0ns, 0, false);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scrape(*area).size(), 3u);
    EXPECT_EQ(script.last_clears, i) << "scrape " << i << " gets the storage back, cleared";
  }
  EXPECT_EQ(script.calls, 3);
  // Two scrapes at once: the second does not wait for the first's storage.
  Area::Reading held = area->Read(*db);
  // The held reading took the recycled record, now cleared three times, and keeps it until the
  // test ends.
  EXPECT_EQ(script.last_clears, 3);
  EXPECT_EQ(scrape(*area).size(), 3u);
  EXPECT_EQ(script.last_clears, 0) << "fresh storage";
  RecordingSink sink;
  // Sent after another scrape has run, and still complete: that scrape filled a record of its own.
  held.send(sink);
  EXPECT_EQ(sink.seen.size(), 3u);
}

// A failure is not kept for the hour of min_interval: the scrape right after it reads again, which
// makes two calls.
TEST_F(DeclarationTest, AFailedRefreshSendsNothingAndIsTriedAgain) {
  const auto d = Declare(1h, 0, false);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  script.fail = true;
  Area::Reading r;
  EXPECT_TRUE(scrape(*area, &r).empty());
  EXPECT_FALSE(r.delivered);
  script.fail = false;
  EXPECT_EQ(scrape(*area, &r).size(), 3u);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(script.calls, 2);
  // A kept result that fails to refresh later is not sent either.
  area->DropKept();
  script.fail = true;
  EXPECT_TRUE(scrape(*area, &r).empty());
  EXPECT_FALSE(r.delivered);
}

// Success and what is sent are separate: a failed read may still send everything, yet is not
// delivered. Each case reads anew, as there is no min_interval.
TEST_F(DeclarationTest, WhatTheOutcomeSaysIsSent) {
  struct Case {
    const char* what;
    bool fail;
    Outcome::Send send;
    std::vector<std::string> families;
    bool delivered, unanswered;
  };
  const Case cases[] = {
      {"all",
       false,
       Outcome::Send::kAll,
       {"made_up_total", "made_up_size", "made_up_size"},
       true,
       false},
      {"failed but sending what it read",
       true,
       Outcome::Send::kAll,
       {"made_up_total", "made_up_size", "made_up_size"},
       false,
       false},
      {"unanswered: the rows marked only",
       true,
       Outcome::Send::kUnanswered,
       {"made_up_total"},
       false,
       true},
      {"nothing", true, Outcome::Send::kNothing, {}, false, false},
  };
  const auto d = Declare(0ns, 0, false);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  for (const Case& c : cases) {
    script.fail = c.fail;
    script.send = c.send;
    Area::Reading r;
    std::vector<std::string> got;
    for (const auto& [family, value] : scrape(*area, &r)) got.push_back(family);
    EXPECT_EQ(got, c.families) << c.what;
    EXPECT_EQ(r.delivered, c.delivered) << c.what;
    EXPECT_EQ(r.unanswered, c.unanswered) << c.what;
  }
}

// The series are the total and one per item, and the limit itself is allowed: 4 items make 5
// series and are sent, 5 make 6 and nothing is sent.
TEST_F(DeclarationTest, OverMaxSeriesNothingIsSentAndEachChangeIsWarnedOnce) {
  const auto d = Declare(0ns, 5, false);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  auto& log = areas_test::LogCapture::Get();
  const size_t mark = log.Mark();
  const struct {
    int items;
    // The third step is over the limit too but must not warn again; the fourth returns within it
    // with 2 series and logs that once, and the fifth logs nothing.
    size_t sent;
  } steps[] = {{4, 5}, {5, 0}, {9, 0}, {1, 2}, {2, 3}};
  for (const auto& s : steps) {
    script.items = s.items;
    Area::Reading r;
    EXPECT_EQ(scrape(*area, &r).size(), s.sent) << s.items << " items";
    EXPECT_EQ(r.delivered, s.sent > 0) << s.items << " items";
  }
  EXPECT_EQ(
      log.Lines(mark, "Area made_up sends no samples: 6 series over its max_series of 5").size(),
      1u)
      << log.Since(mark);
  EXPECT_EQ(log.Lines(mark, "sends no samples").size(), 1u);
  EXPECT_EQ(log.Lines(mark, "Area made_up is within its max_series of 5 again: 2 series").size(),
            1u);
}

// The count has to be told during Read, before the samples are sent, and sending them must not
// tell it a second time.
TEST_F(DeclarationTest, AnAreaWhoseSamplesGoLaterTellsItsCountBeforeTheyGo) {
  const auto d = Declare(0ns, 0, true);
  const DeclaredArea declared(d);
  auto area = declared.New({db, "inst", "uri"});
  EXPECT_TRUE(area->SendsLater());
  Area::Reading r = area->Read(*db);
  EXPECT_EQ(told.counts, (std::vector<size_t>{3}));
  RecordingSink sink;
  r.send(sink);
  EXPECT_EQ(sink.seen.size(), 3u);
  EXPECT_EQ(told.counts.size(), 1u);
}

// A row record with a member of each kind, one of them only read.
struct Conn {
  std::string name;
  int64_t count = 0;
  double lag = 0;
  std::optional<Instant> started;
};

// The name has no family: it is read to serve as the label and gives no samples.
constexpr Row<Conn> kConnColumns[] = {
    {"name", &Conn::name},
    {"count", &Conn::count, "made_up_count", "Count."},
    {"lag", &Conn::lag, "made_up_lag_seconds", "Lag."},
    {"started", &Conn::started, "made_up_started_time", "Started.", Fallback::kNone},
};

// Checks only the description, so the declaration needs no read function and no database.
TEST(DeclaredRows, EachColumnInOrderWithItsFamilyAndWhatItsMemberHolds) {
  using K = Declared::Column::Kind;
  const Declaration<None, Conn> d{
      .area = {"made_up_rows", "Collecting made-up rows", "Made-up rows collected in {}"},
      .rows = kConnColumns,
      .labels = {{{"name", &Conn::name}}},
  };
  const struct {
    const char* name;
    const char* family;
    K kind;
  } want[] = {
      {"name", "", K::kText},
      {"count", "made_up_count", K::kInteger},
      {"lag", "made_up_lag_seconds", K::kFloat},
      {"started", "made_up_started_time", K::kTime},
  };
  const auto rows = DeclaredArea(d).Rows();
  // Must stop on a mismatch, as the loop uses the index of rows in want as well.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, want[i].name) << i;
    EXPECT_EQ(rows[i].family, want[i].family) << want[i].name;
    EXPECT_EQ(rows[i].kind, want[i].kind) << want[i].name;
  }
  // An area without row records has none.
  EXPECT_TRUE(DeclaredArea(Declare(0ns, 0, false)).Rows().empty());
}

}  // namespace
}  // namespace areas
