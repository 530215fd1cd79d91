// Overlapping gatherings share one collection, which ends by the earliest deadline among them.
#include "expo/shared_gather.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "delimited.h"
#include "expo/metrics.pb.h"
#include "fixtures.h"
#include "gunzip.h"

namespace expo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using expo_test::FuncCollector;

// Sends one sample after waiting until released or until the sink's deadline, like a statement
// that is cancelled at the deadline. `honour_deadline` false: it ignores the deadline.
class SlowCollector : public Collector {
 public:
  // With `honour_deadline` true a collection ends by itself at the sink's deadline; with false it
  // needs a call to Release.
  explicit SlowCollector(bool honour_deadline = true) : honour_(honour_deadline) {}
  void Collect(SampleSink& sink) override {
    // Counted before the wait, so runs() gives the collections begun, including one still blocked.
    runs_.fetch_add(1);
    // Set before the lock is taken. A Release that slips in between is not lost, because the waits
    // below test `released_` before they block.
    started_.store(true);
    std::unique_lock lock(mu_);
    if (honour_) {
      sink.deadline().Wait(cv_, lock, [&] { return released_; });
    } else {
      // Nothing but Release ends this wait, so a test that builds the collector this way has to
      // call it before it waits for the gathering.
      cv_.wait(lock, [&] { return released_; });
    }
    // The value tells how the wait ended: 1 when the deadline had not yet passed, 0 when it had.
    // It is taken from the deadline and not from `released_`.
    sink.Send(Sample{desc_, {}, sink.deadline().Expired() ? 0.0 : 1.0});
  }
  // The release is permanent, since `released_` is never set back: a later collection sends its
  // sample without waiting.
  void Release() {
    {
      // The flag changes under the mutex the waiter holds while testing it. Otherwise the waiter
      // could read false, miss the notification and then block.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Polls without a time limit, so a gathering must already have been launched on another thread.
  // After it returns a collection is in progress, and the next Gather can join it.
  void WaitStarted() {
    while (!started_.load()) std::this_thread::sleep_for(1ms);
  }
  int runs() const { return runs_.load(); }

 private:
  bool honour_;
  DescPtr desc_ = NewDesc("slow_value", "1 when released in time.", {});
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic because the test reads these two while a collection may be writing them, without taking
  // `mu_`.
  std::atomic<int> runs_{0};
  std::atomic<bool> started_{false};
};

// Keeps its own pointer to the collector beside the registry's, so that a test can release it and
// count its runs while the gatherer is collecting.
struct Fixture {
  explicit Fixture(bool honour = true) : collector(std::make_shared<SlowCollector>(honour)) {
    auto reg = std::make_shared<Registry>();
    EXPECT_TRUE(reg->Register(collector).ok());
    gatherer = std::make_unique<SharedGatherer>(reg, 200ms);
  }
  // The value of the single sample, or -1 for a failed gathering, which SlowCollector never sends.
  // The at() calls throw on an empty result instead of reading past its end.
  double Value(const SharedGatherer::Result& r) {
    const Gathered& g = r.gathering->gathered();
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return -1;
    return (*g).at(0).samples.at(0).value;
  }
  std::shared_ptr<SlowCollector> collector;
  std::unique_ptr<SharedGatherer> gatherer;
};

TEST(SharedGathererTest, ALaterGatheringFillsTheStorageOfTheLastOneWithOnlyItsOwnSamples) {
  // Each round sends its own rows to its own families: fewer, more, or a family gone and one
  // new, and a large round followed by small ones. Rows come unsorted, and pg_b and pg_c share
  // pg_a's rows, so that their order is reused.
  struct Round {
    int rows;
    std::vector<std::string> families;
  };
  const std::vector<Round> rounds = {
      {300, {"pg_a", "pg_b", "pg_c"}},  {120, {"pg_a", "pg_b", "pg_c"}},
      {500, {"pg_a", "pg_c", "pg_d"}},  {500, {"pg_a", "pg_c", "pg_d"}},
      {8000, {"pg_a", "pg_c", "pg_d"}}, {10, {"pg_a", "pg_c", "pg_d"}},
      {10, {"pg_a", "pg_c", "pg_d"}}};
  // Shared with the collector, which reads it by reference to know which rows to send.
  size_t round = 0;
  auto reg = std::make_shared<Registry>();
  std::map<std::string, DescPtr> descs;
  for (const char* name : {"pg_a", "pg_b", "pg_c", "pg_d"}) {
    descs[name] = NewDesc(name, "h", {"table", "schema"});
  }
  // The lambda refers to `rounds`, `round` and `descs` on this stack frame, so they must outlive
  // the last collection. The gatherer is declared after them and so is destroyed first.
  ASSERT_TRUE(reg->Register(std::make_shared<FuncCollector>([&](SampleSink& sink) {
                   const Round& r = rounds[round];
                   for (const auto& name : r.families) {
                     for (int i = 0; i < r.rows; ++i) {
                       // 7919 is prime and divides none of the row counts, so each row comes up
                       // exactly once, out of order: with 10 rows the sequence is 0, 9, 8, 7 and
                       // so on. The largest product, 7999 * 7919, still fits an int.
                       const int row = (i * 7919) % r.rows;
                       // Both the schema label and the value carry the round, so a row left over
                       // from an earlier round would show: row 17 of round 2 is t17, s2, 2017.
                       sink.Send(Sample{descs[name],
                                        {"t" + std::to_string(row), "s" + std::to_string(round)},
                                        1000.0 * static_cast<double>(round) + row});
                     }
                   }
                 }))
                  .ok());
  SharedGatherer gatherer(reg, 200ms);
  const GatheredSample* first_storage = nullptr;
  // The loop counter is the collector's `round`, so it has the new value before Gather runs. After
  // the loop it is one past the end of `rounds`, and a further gathering here would index out of
  // range.
  for (round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Scoped to the loop body, so the test holds no result of the previous round when the next one
    // starts and its storage can be filled again.
    auto got = gatherer.Gather(base::Deadline()).gathering;
    ASSERT_TRUE(got->gathered().ok());
    const auto& fams = *got->gathered();
    ASSERT_EQ(fams.size(), rounds[round].families.size());
    for (size_t k = 0; k < fams.size(); ++k) {
      const Family& f = fams[k];
      EXPECT_EQ(f.name, rounds[round].families[k]);
      // Fatal on a mismatch, because the loop below indexes `tables` by sample position.
      ASSERT_EQ(f.samples.size(), static_cast<size_t>(rounds[round].rows));
      std::vector<std::string> tables;
      for (int i = 0; i < rounds[round].rows; ++i) tables.push_back("t" + std::to_string(i));
      // Samples are ordered by label bytes, not by row number: t10 comes before t2. The expected
      // tables are therefore sorted as strings.
      std::sort(tables.begin(), tables.end());
      for (size_t i = 0; i < f.samples.size(); ++i) {
        const std::string& table = tables[i];
        // The descriptor lists table before schema, but LabelValues follows the sorted label
        // names, so the schema comes first. It is equal throughout a round, which leaves the table
        // to decide the order.
        EXPECT_EQ(f.LabelValues(f.samples[i]),
                  (std::vector<std::string>{"s" + std::to_string(round), table}));
        EXPECT_EQ(f.samples[i].value,
                  1000.0 * static_cast<double>(round) + std::stod(table.substr(1)));
      }
    }
    // Kept as an address to compare with in the next round; it is never read through.
    if (round == 0) first_storage = fams[0].samples.data();
    // pg_a is in every round and never larger than at first: it fills the same storage.
    if (round == 1) {
      EXPECT_EQ(fams[0].samples.data(), first_storage);
    }
    // After a round far smaller than the storage it filled, that storage is let go.
    if (round == rounds.size() - 1) {
      // Round 4 needed room for 8000 samples and the two rounds after it for 10. A capacity still
      // near 8000 would mean that the large block is kept for good.
      EXPECT_LT(fams[0].samples.capacity(), 4000u);
    }
  }
}

TEST(SharedGathererTest, OverlappingScrapesShareOneCollectionAndItsResult) {
  Fixture f;
  // Gather blocks until the collection ends, and that takes a Release from this thread, so it has
  // to run on another one.
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(30s)); });
  // Without this wait one of the eight below could start the collection, and `first` would be the
  // one that joined.
  f.collector->WaitStarted();
  std::vector<std::future<SharedGatherer::Result>> joined;
  for (int i = 0; i < 8; ++i) {
    joined.push_back(std::async(std::launch::async,
                                [&] { return f.gatherer->Gather(base::Deadline::After(30s)); }));
  }
  // Releasing at once could end the collection before the eight arrive. They would then start one
  // of their own, and both `joined` and the run count would differ.
  std::this_thread::sleep_for(100ms);  // let them join
  f.collector->Release();
  auto r0 = first.get();
  EXPECT_FALSE(r0.joined);
  // 1 means that the collector was released before its deadline of 30 s.
  EXPECT_EQ(f.Value(r0), 1);
  for (auto& j : joined) {
    auto r = j.get();
    EXPECT_TRUE(r.joined);
    EXPECT_EQ(r.gathering.get(), r0.gathering.get());  // the very same families
  }
  EXPECT_EQ(f.collector->runs(), 1);

  // Once it is over, the next scrape collects afresh.
  auto again = f.gatherer->Gather(base::Deadline::After(30s));
  // This gathering needs no Release: the collector stays released, so its second run sends at
  // once.
  EXPECT_FALSE(again.joined);
  EXPECT_EQ(f.collector->runs(), 2);
}

TEST(SharedGathererTest, AJoiningScrapeWithAnEarlierDeadlineShortensTheCollection) {
  Fixture f;
  // Taken before the first scrape starts, so that the time measured covers both.
  const auto t0 = Clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(60s)); });
  // Makes sure that the collection began with the 60 s deadline and that the next scrape joins it
  // instead of starting it.
  f.collector->WaitStarted();
  // Runs on the test's own thread and returns once the collection is cut. Nobody calls Release
  // here, so a deadline is the one thing that can end the collector's wait.
  auto quick = f.gatherer->Gather(base::Deadline::After(500ms));
  auto slow = first.get();
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(quick.joined);
  EXPECT_EQ(quick.gathering.get(), slow.gathering.get());
  EXPECT_EQ(f.Value(slow), 0);  // cut by the joiner's deadline
  EXPECT_LT(took, 5s);          // not the first scrape's minute
}

TEST(SharedGathererTest, AJoinedScrapeIsAnsweredEvenWhenTheCollectionOverruns) {
  // A collector that overruns: it would stay blocked past either deadline until the Release
  // further down.
  Fixture f(/*honour=*/false);
  auto first = std::async(std::launch::async,
                          [&] { return f.gatherer->Gather(base::Deadline::After(60s)); });
  f.collector->WaitStarted();
  const auto t0 = Clock::now();
  // Answered while the collector is still blocked, so the joiner gets an error in place of the
  // samples.
  auto late = f.gatherer->Gather(base::Deadline::After(300ms));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(late.joined);
  ASSERT_FALSE(late.gathering->gathered().ok());
  EXPECT_EQ(late.gathering->gathered().error().message, kGatheringTooLate);
  EXPECT_EQ(StreamReply(late.gathering, "", "").status, 500);
  // Has to come before first.get(): the collector ignores its deadline, so the first scrape would
  // otherwise never return.
  f.collector->Release();
  // The scrape that started the collection still gets its samples, although the joiner was
  // answered with an error.
  EXPECT_TRUE(first.get().gathering->gathered().ok());
}

// Each family's type in a reply body, read as a scraper reads it: "counter" or "gauge" by family
// name.
std::map<std::string, std::string> TypesIn(Format format, const std::string& body) {
  namespace pb = io::prometheus::client;
  std::map<std::string, std::string> out;
  if (format == Format::kText) {
    const std::string type_line = "# TYPE ";
    for (size_t at = body.find(type_line); at != std::string::npos;
         at = body.find(type_line, at + 1)) {
      // For "# TYPE pg_up gauge" at offset 0 the name starts at 7, the blank is at 12 and the line
      // ends at 18, which gives "pg_up" and "gauge".
      const size_t name_at = at + type_line.size();
      const size_t blank = body.find(' ', name_at), end = body.find('\n', name_at);
      out[body.substr(name_at, blank - name_at)] = body.substr(blank + 1, end - blank - 1);
    }
    return out;
  }
  std::vector<pb::MetricFamily> families;
  if (format == Format::kProtoDelimited) {
    families = expo_test::DecodeDelimited(body);
  } else {
    // A blank line after each family in the multi-line notation, a line each in the compact one.
    const std::string end = format == Format::kProtoText ? "\n\n" : "\n";
    for (size_t at = 0; at < body.size();) {
      // Lines inside a multi-line family end in a single newline, so a double one marks the end of
      // the family.
      const size_t next = body.find(end, at);
      EXPECT_NE(next, std::string::npos) << "an unterminated family";
      // Going on with npos would wrap `at` round to the start of the body and the loop would not
      // end.
      if (next == std::string::npos) break;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(body.substr(at, next - at),
                                                                &families.emplace_back()));
      at = next + end.size();
    }
  }
  for (const pb::MetricFamily& mf : families) {
    // An unset type also reads as COUNTER, the enum's default, so has_type() is checked as well: a
    // missing type must not pass for a declared counter.
    const bool counter = mf.type() == pb::COUNTER;
    EXPECT_TRUE(mf.has_type()) << mf.name();
    // The value must sit in the field that matches the family's type; a type that says counter
    // over gauge values fails here.
    for (const pb::Metric& m : mf.metric()) {
      EXPECT_EQ(m.has_counter(), counter) << mf.name();
      EXPECT_EQ(m.has_gauge(), !counter) << mf.name();
    }
    out[mf.name()] = counter ? "counter" : "gauge";
  }
  return out;
}

// A family declared a counter is one in every reply made from a shared gathering, beside gauge
// families: streamed and whole, plain and gzipped, text compressed ahead and every protobuf
// format.
TEST(StreamReplyTest, EveryReplyWritesEachFamilysType) {
  const auto counter = NewDesc("pg_rows_read_total", "Rows read.", {"table"}, MetricType::kCounter);
  const auto gauge = NewDesc("pg_rows_live", "Rows live.", {"table"});
  const auto up = NewDesc("pg_up", "Up.", {});
  auto reg = std::make_shared<Registry>();
  int round = 0;
  // The counter is done before the gauge begins: from the second gathering on, a gzip text reply
  // has it compressed ahead.
  ASSERT_TRUE(reg->Register(std::make_shared<FuncCollector>([&](SampleSink& sink) {
                   // Shifts the values from one gathering to the next, so that the text of a
                   // family is not the same twice.
                   ++round;
                   // The counter is sent first although the gauge sorts first by name, so the
                   // order of sending differs from that of the families.
                   for (const auto* d : {&counter, &gauge}) {
                     for (int i = 0; i < 300; ++i) {
                       // 7 and 300 have no common factor, so the 300 tables are all different and
                       // come unsorted: t0, t7, t14, and after t294 comes t1.
                       const std::string table = "t" + std::to_string(i * 7 % 300);
                       const std::string_view v[] = {table};
                       sink.SendValues(*d, v, 10.0 * i + round);
                     }
                   }
                   sink.SendValues(up, {}, 1);
                 }))
                  .ok());
  // Compared as a whole map, so a family missing from a reply or one too many fails as well as a
  // wrong type.
  const std::map<std::string, std::string> want = {
      {"pg_rows_live", "gauge"}, {"pg_rows_read_total", "counter"}, {"pg_up", "gauge"}};
  const std::string proto(kProtoDelimitedType);
  struct Case {
    const char* name;
    std::string accept;
    const char* accept_encoding;
    Format format;
  };
  const Case cases[] = {
      {"text", "", "", Format::kText},
      {"gzip text", "", "gzip", Format::kText},
      {"delimited", proto, "", Format::kProtoDelimited},
      {"gzip delimited", proto, "gzip", Format::kProtoDelimited},
      {"protobuf text", std::string(kProtoTextType), "gzip", Format::kProtoText},
      {"protobuf compact text", std::string(kProtoCompactType), "", Format::kProtoCompact},
  };
  SharedGatherer gatherer(reg, 200ms);
  auto budget = std::make_shared<base::MemoryBudget>(0, 1 << 20, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked out from the same headers that StreamReply gets below, so what is prepared while
    // gathering fits the reply asked for.
    const Ahead ahead = AheadFor(c.accept, c.accept_encoding);
    // Twice for each case, because text is compressed ahead from the second gathering on: the
    // replies are checked both without and with it.
    for (int gathering = 0; gathering < 2; ++gathering) {
      auto got = gatherer.Gather(base::Deadline::After(30s), ahead).gathering;
      ASSERT_TRUE(got->gathered().ok()) << got->gathered().error().message;
      const Family& first = got->gathered()->front();
      ASSERT_EQ(first.name, "pg_rows_live");
      const Family& read = (*got->gathered())[1];
      ASSERT_EQ(read.name, "pg_rows_read_total");
      EXPECT_EQ(read.type, MetricType::kCounter);
      // The gatherer is shared by the cases, so this also shows that compressed text from the gzip
      // text case does not turn up in the gatherings after it.
      if (ahead == Ahead::kNothing) {
        EXPECT_EQ(read.gzip_text, nullptr);
      } else if (gathering == 1) {
        EXPECT_NE(read.gzip_text, nullptr);
      }

      StreamedReply r = StreamReply(got, c.accept, c.accept_encoding);
      ASSERT_EQ(r.status, 200);
      std::string streamed;
      ASSERT_TRUE(r.stream([&](std::string& piece) {
        streamed += piece;
        piece.clear();
        return true;
      }));
      bool no_room = false;
      const auto whole = r.whole(budget, no_room);
      ASSERT_NE(whole, nullptr);
      const bool gzip = std::string_view(c.accept_encoding) == "gzip";
      // Both bodies are decoded and compared with `want`, not with each other, so the two ways of
      // replying may cut or compress the bytes differently.
      const std::string* bodies[] = {&streamed, whole.get()};
      for (const std::string* body : bodies) {
        const std::string plain = gzip ? expo_test::Gunzip(*body) : *body;
        EXPECT_EQ(TypesIn(c.format, plain), want) << plain.substr(0, 300);
      }
    }
  }
}

TEST(AheadFor, OnlyAGzipTextReplyIsPreparedWhileGathering) {
  // The table below keeps a pointer into this string, so it has to be a named variable that
  // outlives the loop.
  const std::string proto(kProtoDelimitedType);
  struct Case {
    const char* accept;
    const char* accept_encoding;
    Ahead ahead;
  } cases[] = {
      {"", "gzip", Ahead::kGzipText},
      {"text/plain;version=0.0.4", "gzip, deflate", Ahead::kGzipText},
      {"", "", Ahead::kNothing},
      {"", "gzip;q=0", Ahead::kNothing},
      {"", "gzip, identity", Ahead::kNothing},  // equal quality: no compression
      {proto.c_str(), "gzip", Ahead::kNothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AheadFor(c.accept, c.accept_encoding), c.ahead)
        << c.accept << " / " << c.accept_encoding;
  }
}

}  // namespace
}  // namespace expo
