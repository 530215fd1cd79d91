// The real binary against a silent server and a locked table: every scrape is answered within
// the scraper's time-out, statements are cancelled, overlapping scrapes share one collection
// and the connection cap holds.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "exporter_process.h"
#include "lib/velmora/fake_server.h"
#include "rig/pg_cluster.h"
#include "rig/table_lock.h"

namespace {

using namespace testing_exporter;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port that takes connections into its backlog and never answers on them.
class SilentServer {
 public:
  SilentServer() {
    // Nothing calls accept: the kernel completes the handshakes, so a client connects normally and
    // then waits for bytes that do not come. The long backlog leaves room for many such
    // connections.
    const auto listener = rig::ListenLoopback(4096);
    // EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Counts directory entries, "." and ".." included, and gives 0 when the directory cannot be
// opened. Callers compare two counts, so the constant two cancel out.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

struct Timed {
  rig::HttpResponse r;
  Clock::duration took;
};
// An empty `timeout_header` sends no header at all, which leaves the exporter to its own fallback
// time.
Timed Scrape(int port, const std::string& timeout_header) {
  std::map<std::string, std::string> h;
  if (!timeout_header.empty()) h["X-Prometheus-Scrape-Timeout-Seconds"] = timeout_header;
  const auto t0 = Clock::now();
  auto r = rig::HttpGet(port, "/metrics", h);
  return {std::move(r), Clock::now() - t0};
}

// The value of the first sample line that starts with `prefix`; empty when none.
std::string ValueOf(const std::string& body, const std::string& prefix) {
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find('\n', pos);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + pos, end - pos);
    if (line.substr(0, prefix.size()) == prefix) {
      // The text after the last space: a line `pg_up{a="b"} 0` gives "0". Without a space, rfind
      // gives npos, adding 1 wraps to 0, and the whole line is returned.
      return std::string(line.substr(line.rfind(' ') + 1));
    }
    pos = end + 1;
  }
  return "";
}

TEST(ScrapeDeadlineService, ASilentServerNeitherDelaysStartUpNorHoldsScrapes) {
  SilentServer silent;
  Options o;
  o.connection_yaml = "      host: 127.0.0.1\n      port: " + std::to_string(silent.port()) +
                      "\n      sslmode: disable\n";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady(30s)) << e.proc().Stderr();
  EXPECT_LT(Clock::now() - e.launched(), 10s) << "start-up waited for the silent server";

  auto first = Scrape(e.port(), "3");
  ASSERT_TRUE(first.r.ok);
  EXPECT_EQ(first.r.status, 200);
  EXPECT_LT(first.took, 3s);
  EXPECT_EQ(ValueOf(first.r.body, "pg_up{"), "0") << first.r.body;

  // Many more such scrapes, some at once: threads and descriptors do not pile up.
  const std::string proc = "/proc/" + std::to_string(e.proc().pid());
  size_t threads = 0, fds = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<Timed>> batch;
    for (int i = 0; i < 10; ++i) {
      // Capturing `e` by reference holds because each future is collected before the round ends.
      batch.push_back(std::async(std::launch::async, [&] { return Scrape(e.port(), "1"); }));
    }
    for (auto& f : batch) {
      auto t = f.get();
      EXPECT_EQ(t.r.status, 200);
      EXPECT_LT(t.took, 1s);
    }
    std::this_thread::sleep_for(50ms);  // let the connection threads end
    // The baseline is taken after the first ten scrapes, so threads and descriptors the exporter
    // opens on first use are already in it. The other 90 scrapes may then add at most two of each.
    if (round == 0) {
      threads = Entries(proc + "/task");
      fds = Entries(proc + "/fd");
    }
  }
  EXPECT_LE(Entries(proc + "/task"), threads + 2);
  EXPECT_LE(Entries(proc + "/fd"), fds + 2);
}

TEST(ScrapeDeadlineService, AServerThatStopsInTheMiddleOfAReplyIsReportedDownInTime) {
  // Logs in, then answers every statement with the first bytes of a reply and falls silent.
  std::atomic<int> cancels{0};
  // The handler sees both ordinary sessions and cancel requests, since PostgreSQL clients send a
  // cancel over a connection of its own.
  vtest::FakeListener server([&](vtest::ServerSide& s, int) {
    auto startup = s.ReadStartup();
    if (!startup) return;
    if (startup->raw.size() == 16 && startup->raw.substr(4, 4) == vtest::I32(80877102)) {
      // Only a cancel that carries the process id 4242 and the key 777 is counted, so one sent
      // with other credentials does not satisfy the test.
      if (startup->raw.substr(8) == vtest::I32(4242) + vtest::I32(777)) ++cancels;
      return;
    }
    s.Send(vtest::LoginDone());
    if (!s.Read()) return;
    // A message starts with a type byte and a four-byte length; this stops after two length bytes,
    // so the client cannot even tell how much to wait for. The explicit size is needed because the
    // literal contains NULs.
    s.Send(std::string("I\0\0", 3));
    // Keeps the connection open, so that the client meets silence and not a closed socket.
    s.WaitClosed(30000);
  });
  Options o;
  o.connection_yaml = "      dsn: \"" + server.Dsn() + "\"\n";
  Exporter e(o);
  ASSERT_TRUE(e.WaitReady(30s)) << e.proc().Stderr();
  EXPECT_LT(Clock::now() - e.launched(), 10s) << "start-up waited for the stalled server";

  // Start-up may already have cancelled statements of its own, so only the increase during the
  // scrape counts.
  const int before = cancels.load();
  auto t = Scrape(e.port(), "3");
  ASSERT_EQ(t.r.status, 200);
  EXPECT_LT(t.took, 3s);
  EXPECT_EQ(ValueOf(t.r.body, "pg_up{"), "0") << t.r.body;
  EXPECT_GT(cancels.load(), before) << "the stalled statement was not cancelled";
}

// A cluster with a table that an open transaction holds exclusively, and the exporter on it.
class LockedService {
 public:
  LockedService() : cluster_(rig::PgCluster::Start()) {
    // Leaves `exporter_` null. ok() tests the cluster first and so does not touch it; tests must
    // assert ok() before they use exporter() or cluster().
    if (!cluster_) return;
    cluster_->Psql("CREATE TABLE public.busy(id int)");
    Options o;
    o.level = "debug";
    o.extra_yaml = "exporter_metrics: true\n";
    // The application name marks the exporter's sessions, so Sessions() leaves out those of psql
    // and of the lock holder.
    o.connection_yaml = "      dsn: \"" + cluster_->Dsn("postgres") +
                        " sslmode=disable application_name=vx_e2e\"\n";
    exporter_ = std::make_unique<Exporter>(o);
  }
  bool ok() { return cluster_ && exporter_->WaitReady(); }
  Exporter& exporter() { return *exporter_; }
  rig::PgCluster& cluster() { return *cluster_; }

  // A failed ASSERT returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Lock() {
    lock_ = std::make_unique<rig::TableLock>(*cluster_, "public.busy");
    ASSERT_TRUE(lock_->held());
  }
  void Release() { lock_.reset(); }
  // `extra` is appended to the WHERE clause as it stands, so it has to begin with " AND".
  int Sessions(const std::string& extra = "") {
    return std::stoi(cluster_->Psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vx_e2e'" + extra));
  }

 private:
  // Members are destroyed in reverse order: the lock goes first, then the exporter, and last the
  // cluster that both use.
  std::unique_ptr<rig::PgCluster> cluster_;
  std::unique_ptr<Exporter> exporter_;
  std::unique_ptr<rig::TableLock> lock_;
};

const char kSizesSuccess[] = "velmora_exporter_collector_success{area=\"sizes\",";

TEST(ScrapeDeadlineService, ALockedTableCostsOnlyTheSizesAreaAndLeavesNothingWaiting) {
  LockedService s;
  ASSERT_TRUE(s.ok());
  ASSERT_NO_FATAL_FAILURE(s.Lock());
  auto t = Scrape(s.exporter().port(), "3");
  // Asked as soon as the scrape returns, before the other checks, so that a statement which merely
  // ends later would still be seen waiting.
  EXPECT_EQ(s.Sessions(" AND wait_event_type = 'Lock'"), 0) << "statement left waiting";
  ASSERT_EQ(t.r.status, 200);
  EXPECT_LT(t.took, 3s);
  EXPECT_EQ(ValueOf(t.r.body, kSizesSuccess), "0");
  EXPECT_EQ(ValueOf(t.r.body, "velmora_exporter_collector_success{area=\"user_tables\","), "1");
  // A cut area does not mark the server as down: pg_up stays 1 while the sizes area reports 0.
  EXPECT_EQ(ValueOf(t.r.body, "pg_up{"), "1");
  EXPECT_TRUE(s.exporter().WaitLog("areas cut: sizes; areas skipped: none"));

  s.Release();
  auto after = Scrape(s.exporter().port(), "3");
  ASSERT_EQ(after.r.status, 200);
  EXPECT_EQ(ValueOf(after.r.body, kSizesSuccess), "1");
  // ValueOf gives an empty string when no line matches, so this checks that a size sample is
  // present, whatever its value.
  EXPECT_NE(ValueOf(after.r.body, "pg_table_size_bytes{"), "");
}

TEST(ScrapeDeadlineService, FiftyConcurrentScrapesShareCollectionsWithinTheCap) {
  LockedService s;
  ASSERT_TRUE(s.ok());
  ASSERT_NO_FATAL_FAILURE(s.Lock());

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (!done.load()) {
      // Only this thread writes `most`, so the separate load and store lose no update. Sampling
      // can miss a short peak, but does not report one that was not there.
      most = std::max(most.load(), s.Sessions());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::future<Timed>> all;
  for (int i = 0; i < 50; ++i) {
    all.push_back(std::async(std::launch::async, [&] { return Scrape(s.exporter().port(), "3"); }));
  }
  for (auto& f : all) {
    auto t = f.get();
    // EXPECT throughout this loop: an ASSERT would return with `watch` still joinable, and
    // destroying such a thread terminates the program.
    EXPECT_EQ(t.r.status, 200);
    EXPECT_LT(t.took, 3s);
    EXPECT_EQ(ValueOf(t.r.body, kSizesSuccess), "0");
  }
  // Has to come before the join, as the watcher loops until it sees the flag.
  done = true;
  watch.join();
  EXPECT_LE(most.load(), 3) << "more sessions than db_max_connections";

  // Collections never overlapped: each start line is followed by its closing line.
  const std::string log = s.exporter().Log();
  size_t collections = 0;
  // True between a start line and its closing line; a second start line while it is true means
  // that two collections overlapped.
  bool open = false;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    if (line.find("Starting Velmora metrics collection") != std::string::npos) {
      EXPECT_FALSE(open) << "two collections at once";
      open = true;
      ++collections;
    } else if (line.find("Velmora metrics collection completed successfully") !=
               std::string::npos) {
      open = false;
    }
    pos = end + 1;
  }
  EXPECT_GE(collections, 1u);
  // Fewer collections than the 50 scrapes proves that some scrapes shared one.
  EXPECT_LT(collections, 50u);
  EXPECT_GT(Count(log, "Scrape served by the metrics collection in flight"), 0u);
  s.Release();
}

TEST(ScrapeDeadlineService, AScrapeWithoutTheHeaderIsAnsweredWithTheOneThatJoinsIt) {
  LockedService s;
  ASSERT_TRUE(s.ok());
  ASSERT_NO_FATAL_FAILURE(s.Lock());
  const auto t0 = Clock::now();
  auto patient = std::async(std::launch::async, [&] { return Scrape(s.exporter().port(), ""); });
  // Gives the scrape without a header time to start its collection, so that the second one finds
  // it in flight.
  std::this_thread::sleep_for(300ms);
  auto hurried = Scrape(s.exporter().port(), "3");
  auto p = patient.get();
  EXPECT_EQ(hurried.r.status, 200);
  EXPECT_EQ(p.r.status, 200);
  EXPECT_LT(hurried.took, 3s);
  // Measured from the first scrape's start: the 300 ms head start plus the second scrape's 3 s
  // bound both, so the patient one ends with the collection it shares.
  EXPECT_LT(Clock::now() - t0, 300ms + 3s);
  EXPECT_EQ(ValueOf(p.r.body, kSizesSuccess), "0");
  s.Release();
}

struct BadKeyCase {
  const char* name;
  const char* yaml;
  const char* want;
};

class ScrapeDeadlineBadKey : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(ScrapeDeadlineBadKey, EndsStartUpNamingTheKeyAndValue) {
  Options o;
  o.extra_yaml = GetParam().yaml;
  Exporter e(o);
  // Waits for the process to exit, not to become ready: a refused key has to end it with status 1.
  auto status = e.proc().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(e.proc().Stderr().find(GetParam().want), std::string::npos) << e.proc().Stderr();
  EXPECT_EQ(e.proc().Stdout(), "") << "refused before anything listens";
}

// The last argument turns each case's name into the test's suffix, such as "/timeout", so names
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ScrapeDeadlineBadKey,
    ::testing::Values(BadKeyCase{"timeout", "scrape_timeout: soon\n",
                                 "invalid value \"soon\" for key scrape_timeout"},
                      BadKeyCase{"cap", "db_max_connections: 0\n",
                                 "invalid value \"0\" for key db_max_connections"},
                      BadKeyCase{"health", "exporter_metrics: maybe\n",
                                 "invalid value \"maybe\" for key exporter_metrics"},
                      BadKeyCase{"extended", "extended_areas: [yes]\n", "for key extended_areas"},
                      BadKeyCase{"databases", "per_database: some\n",
                                 "invalid value \"some\" for key per_database"},
                      BadKeyCase{"excluded", "per_database_exclude: ['(']\n",
                                 "invalid value \"(\" for key per_database_exclude: missing ): ("},
                      BadKeyCase{"limit", "per_database_limit: 0\n",
                                 "invalid value \"0\" for key per_database_limit"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
