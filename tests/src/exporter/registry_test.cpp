/*
 * Checks how the exporter's Registry passes a collection on to its collectors: in registration
 * order, over a snapshot, and without holding its lock while they run. Most tests follow the calls
 * through a journal, a vector owned by the test to which the fake metrics append their names,
 * while a ListSink keeps the samples sent. The metrics hold plain pointers to the journal, so each
 * test declares it before the registry. The last tests attach the Registry to an expo::Registry
 * and read the result through Gather.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expo/registry.h"

namespace exporter {
namespace {

// Keeps samples in the order of arrival. It has no lock, so each thread that collects needs a sink
// of its own.
class ListSink : public expo::SampleSink {
 public:
  void Send(expo::Sample s) override { samples.push_back(std::move(s)); }
  std::vector<expo::Sample> samples;
};

// Records its name in a shared journal on every Collect and sends one sample named after it;
// describes that sample's family.
class JournalMetric : public expo::Collector {
 public:
  // The argument is moved into name_, so desc_ has to be built from name_, and name_ must stay
  // declared before desc_. The name "c" gives the family "pg_c".
  JournalMetric(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)),
        journal_(journal),
        desc_(expo::NewDesc("pg_" + name_, "help of " + name_, {"instance"})) {}
  void Describe(std::vector<expo::DescPtr>& out) const override { out.push_back(desc_); }
  void Collect(expo::SampleSink& sink) override {
    journal_->push_back(name_);
    // One label value for the one label name, "instance", given in the constructor.
    auto s = expo::NewConstGauge(desc_, 1, {"i"});
    // A fatal assertion only returns from this function, and it compiles here because Collect
    // returns void.
    ASSERT_TRUE(s.ok());
    sink.Send(std::move(s).value());
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  expo::DescPtr desc_;
};

TEST(RegistryTest, CollectCallsEveryMetricOnceInRegistrationOrder) {
  std::vector<std::string> journal;
  Registry r;
  // The names are out of alphabetical order, so a registry that sorted them would fail.
  for (const char* n : {"c", "a", "b"}) r.Register(std::make_shared<JournalMetric>(n, &journal));

  ListSink sink;
  r.Collect(sink);
  EXPECT_EQ(journal, (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[0].desc->name, "pg_c");
  EXPECT_EQ(sink.samples[2].desc->name, "pg_b");

  // A second pass must give the same calls: collecting does not use the metrics up.
  journal.clear();
  r.Collect(sink);
  EXPECT_EQ(journal, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(RegistryTest, EmptyRegistryCollectsNothing) {
  Registry r;
  ListSink sink;
  r.Collect(sink);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_TRUE(r.GetMetrics().empty());
}

TEST(RegistryTest, GetMetricsReturnsASnapshot) {
  std::vector<std::string> journal;
  Registry r;
  auto first = std::make_shared<JournalMetric>("first", &journal);
  r.Register(first);
  // The vector is a copy: the later Register does not show in it, and clearing it leaves the
  // registry's two metrics in place.
  auto snapshot = r.GetMetrics();
  r.Register(std::make_shared<JournalMetric>("second", &journal));

  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], first);
  snapshot.clear();
  EXPECT_EQ(r.GetMetrics().size(), 2u);
}

TEST(RegistryTest, DescribeSendsNothing) {
  std::vector<std::string> journal;
  Registry r;
  r.Register(std::make_shared<JournalMetric>("x", &journal));
  std::vector<expo::DescPtr> out;
  r.Describe(out);
  EXPECT_TRUE(out.empty()) << "not even what the registered collector describes";
  EXPECT_TRUE(journal.empty()) << "Describe must not collect";
}

// A metric that registers another one while it is being collected: with the lock held during
// collection this would deadlock.
class RegisteringMetric : public expo::Collector {
 public:
  RegisteringMetric(Registry* r, std::vector<std::string>* journal) : r_(r), journal_(journal) {}
  void Collect(expo::SampleSink&) override {
    journal_->push_back("registering");
    // Without this flag each collection would register one more "late" metric, and the expected
    // journal would not hold.
    if (!done_) {
      done_ = true;
      r_->Register(std::make_shared<JournalMetric>("late", journal_));
    }
  }

 private:
  Registry* r_;
  std::vector<std::string>* journal_;
  bool done_ = false;
};

TEST(RegistryTest, RegisterDuringCollectDoesNotWaitAndJoinsTheNextCollect) {
  std::vector<std::string> journal;
  Registry r;
  r.Register(std::make_shared<RegisteringMetric>(&r, &journal));
  ListSink sink;
  r.Collect(sink);
  // The collection under way works on the metrics present when it began, so "late" is absent here
  // and appears in the second pass.
  EXPECT_EQ(journal, (std::vector<std::string>{"registering"}));
  journal.clear();
  r.Collect(sink);
  EXPECT_EQ(journal, (std::vector<std::string>{"registering", "late"}));
}

// Counts calls; safe to collect from several threads.
class CountingMetric : public expo::Collector {
 public:
  void Collect(expo::SampleSink&) override { calls++; }
  std::atomic<int> calls{0};
};

TEST(RegistryTest, ConcurrentRegisterAndCollect) {
  Registry r;
  auto base = std::make_shared<CountingMetric>();
  r.Register(base);
  std::atomic<bool> stop{false};
  // The thread uses r and stop by reference, so it must be joined before they go. No ASSERT stands
  // between its start and the join, since an early return would destroy a running thread and
  // terminate the program.
  std::thread collector([&] {
    ListSink sink;
    while (!stop) r.Collect(sink);
  });
  while (base->calls.load() == 0) std::this_thread::yield();
  std::vector<std::shared_ptr<CountingMetric>> added;
  for (int i = 0; i < 200; ++i) {
    added.push_back(std::make_shared<CountingMetric>());
    r.Register(added.back());
  }
  // Must come before join, or the loop would never end.
  stop = true;
  collector.join();
  // The base metric and the 200 added in the loop.
  EXPECT_EQ(r.GetMetrics().size(), 201u);
  // Every metric registered is collected by the next gathering.
  ListSink sink;
  // Metrics added after the thread's last pass get their first call here. Others may have been
  // called many times, hence "at least 1".
  r.Collect(sink);
  for (const auto& m : added) EXPECT_GE(m->calls.load(), 1);
}

TEST(RegistryTest, RegisterPrometheusMakesTheMetricsGatherable) {
  std::vector<std::string> journal;
  auto r = std::make_shared<Registry>();
  r->Register(std::make_shared<JournalMetric>("b", &journal));
  r->Register(std::make_shared<JournalMetric>("a", &journal));

  expo::Registry target;
  RegisterPrometheus(r, target);
  auto families = target.Gather();
  ASSERT_TRUE(families.ok()) << families.error().message;
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "pg_a");  // sorted by the metrics library
  EXPECT_EQ((*families)[1].name, "pg_b");
  // The journal keeps the registration order, b before a, while the gathered families come out
  // sorted.
  EXPECT_EQ(journal, (std::vector<std::string>{"b", "a"}));

  // Metrics registered after RegisterPrometheus are part of the next gathering.
  r->Register(std::make_shared<JournalMetric>("c", &journal));
  // No second RegisterPrometheus is needed, because the target reads the shared registry anew on
  // each Gather.
  families = target.Gather();
  ASSERT_TRUE(families.ok());
  EXPECT_EQ(families->size(), 3u);
}

TEST(RegistryTest, RegisterPrometheusOfAnEmptyRegistryGathersNoFamily) {
  expo::Registry target;
  RegisterPrometheus(std::make_shared<Registry>(), target);
  auto families = target.Gather();
  ASSERT_TRUE(families.ok());
  EXPECT_TRUE(families->empty());
}

}  // namespace
}  // namespace exporter
