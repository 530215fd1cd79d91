// The HTTP front against idle, slow and hostile clients, over real loopback connections and with
// short limits: every phase of a connection ends in time, a request that cannot be read whole
// is never handled, and at the connection cap idle connections make room while served requests
// are left alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "raw_client.h"
#include "rig/process.h"
#include "server/http.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing_http::Get;
using testing_http::RawConn;
using Clock = std::chrono::steady_clock;

// Runs an HttpServer on its own thread with a handler that counts its calls and picks its
// behaviour by path. The mutex guards the gate and the number of waiting handlers, and the
// condition variable signals changes to either; the call count is atomic because handlers and the
// test body touch it without that lock.
class HttpLimitsTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    srv_ = std::make_unique<HttpServer>(
        "127.0.0.1:" + std::to_string(port_),
        [this](ResponseWriter& w, const HttpRequest& r) {
          ++handled_;
          if (r.path == "/slow") {
            // A /slow request reports itself as waiting and then sleeps until the gate opens. The
            // wait releases the mutex, so several requests can be held here at once. The gate is
            // not shut again within a test, so later /slow requests would pass straight through.
            std::unique_lock lock(mu_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
          }
          if (r.path == "/big") {
            // 25 MB is meant to be more than socket buffers take in, so the reply can only finish
            // if the client keeps reading.
            w.Write(std::string(25 << 20, 'x'));
            return;
          }
          w.Write("ok");
        },
        limits);
    // ListenAndServe keeps its thread for as long as the server runs, so readiness is found by
    // connecting until one attempt succeeds.
    serve_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
    ASSERT_TRUE(rig::Process::WaitFor([&] { return RawConn::Connect(port_) != nullptr; }, 10s));
    handled_ = 0;
  }
  void TearDown() override {
    // The gate opens first, because a handler still held at it would keep Shutdown waiting until
    // its time ran out.
    OpenGate();
    if (srv_) (void)srv_->Shutdown(5s);
    if (serve_.valid()) serve_.wait_for(5s);
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  // Makes one full exchange and returns the connection still open, so a caller can keep it alive
  // or drop it. Null means that connecting, sending or reading failed, or that the body was not
  // "ok".
  std::unique_ptr<RawConn> Served(const std::string& path = "/x") {
    auto c = RawConn::Connect(port_);
    if (!c || !c->Send(Get(path))) return nullptr;
    auto r = c->Read(5s);
    if (!r || r->body != "ok") return nullptr;
    return c;
  }

  // The limits differ on purpose: 1s for a request to arrive against 3s idle, and 1s for a stalled
  // reply against 3s for a whole one. The time of a close then tells which limit ended the
  // connection.
  static HttpLimits Short() {
    HttpLimits l;
    l.read_header_timeout = 1s;
    l.idle_timeout = 3s;
    l.write_timeout = 3s;
    l.write_stall_timeout = 1s;
    return l;
  }

  int port_ = rig::FreePort();
  std::unique_ptr<HttpServer> srv_;
  // Declared after the server and so destroyed before it. A future from std::async waits for its
  // task in its destructor, so the server outlives the thread running it.
  std::future<base::Status> serve_;
  std::atomic<int> handled_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// How long until the server closes `c`; none when it stays open for `limit`.
std::optional<Clock::duration> ClosedAfter(RawConn& c, Clock::time_point since,
                                           std::chrono::milliseconds limit) {
  if (!c.WaitClosed(limit)) return std::nullopt;
  return Clock::now() - since;
}

TEST_F(HttpLimitsTest, EachPhaseOfAConnectionEndsInTime) {
  Start(Short());
  // Every case stops at a different point of a request, but all are held to the same 1s deadline,
  // with 100ms of slack below it.
  struct Case {
    const char* name;
    std::string sent;          // before the wait
    Clock::duration at_least;  // the close comes no sooner
  } cases[] = {
      {"nothing_sent", "", 900ms},
      {"half_a_head", "GET /x HTTP/1.1\r\nHost: t\r\n", 900ms},
      {"body_never_sent", "GET /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n", 900ms},
      {"half_a_chunked_body",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock starts before connecting, so the measured time can only come out too long, and a
    // close that is too early cannot pass for a timely one.
    const auto t0 = Clock::now();
    auto conn = RawConn::Connect(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.sent));
    auto took = ClosedAfter(*conn, t0, 5s);
    ASSERT_TRUE(took) << "still open after 5s";
    EXPECT_GE(*took, c.at_least);
    EXPECT_TRUE(conn->pending().empty()) << "no reply expected: " << conn->pending();
  }
  EXPECT_EQ(handled_.load(), 0) << "a request that never arrived whole was handled";
}

TEST_F(HttpLimitsTest, AHeadSentByteByByteIsCutAtTheHeaderDeadline) {
  Start(Short());
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  // The extra header line alone is 50 bytes, which at 100ms a byte takes 5s, far beyond the 1s
  // deadline.
  const std::string head = Get("/x", "X-Slow: " + std::string(40, 'a') + "\r\n");
  const auto t0 = Clock::now();
  bool closed = false;
  for (char ch : head) {
    // The server's close can show up either as a failed send or in the wait below, so both count.
    if (!c->Send(std::string(1, ch))) {
      closed = true;
      break;
    }
    if (c->WaitClosed(100ms)) {
      closed = true;
      break;
    }
  }
  ASSERT_TRUE(closed) << "the whole head went through at one byte per 100ms";
  // A deadline that started again with each byte would not fire at all at this pace; a close
  // within 3s shows it runs for the head as a whole.
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpLimitsTest, KeptAliveConnectionsIdleUpToTheIdleTimeAndGetAFreshHeaderDeadline) {
  Start(Short());
  auto c = Served();
  ASSERT_TRUE(c);
  // Longer than the header deadline, shorter than the idle time: the next request is served.
  std::this_thread::sleep_for(1500ms);
  // 1.5s have passed since the last reply, more than the 1s header deadline, so this request is
  // served only if that deadline did not run while the connection was idle.
  ASSERT_TRUE(c->Send(Get("/x")));
  auto r = c->Read(5s);
  ASSERT_TRUE(r) << "a kept-alive connection was closed before its idle time";
  EXPECT_EQ(r->body, "ok");
  const auto t0 = Clock::now();
  auto took = ClosedAfter(*c, t0, 10s);
  ASSERT_TRUE(took) << "an idle connection outlived its idle time";
  // The server's idle time began a little before this clock did, so the bound sits half a second
  // under the full 3s.
  EXPECT_GE(*took, 2500ms);
}

TEST_F(HttpLimitsTest, AReaderThatStallsOrCrawlsIsDroppedWhileOthersAreServed) {
  Start(Short());
  // The first case meets the 1s stall limit. The second keeps taking bytes and so avoids it, but
  // at 1 KB per 100ms the reply would need over 40 minutes, so the 3s limit on the whole write has
  // to end it.
  struct Case {
    const char* name;
    Clock::duration pause;  // between reads of 1 KB; zero: never read
    Clock::duration at_least, at_most;
  } cases[] = {
      {"never_reads", Clock::duration::zero(), Clock::duration::zero(), 3s},
      {"reads_1kb_per_100ms", 100ms, 2900ms, 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Set before connecting so that the small window holds from the start; a large receive buffer
    // would take in much of the reply without a single read.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A reset may be dropped as out of window while our window is shut: a reply that stops
    // coming counts as dropped too.
    timeval quiet{1, 500000};
    // After 1.5s without data recv gives up with an error, so the loop below treats silence, a
    // reset and a normal end alike. The crawling case's upper bound of 8s leaves room for this
    // pause and for draining what was already buffered.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = Get("/big");
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    const auto t0 = Clock::now();
    size_t got = 0;
    std::optional<Clock::duration> dropped;
    // Runs beside the slow read: five ordinary requests, 200ms apart, must be answered while the
    // big reply is stuck.
    std::thread others([&] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Served()) << "another client waited for the slow one";
        std::this_thread::sleep_for(200ms);
      }
    });
    while (Clock::now() - t0 < 15s) {
      if (c.pause == Clock::duration::zero()) {
        // Take nothing past the stall time, then drain: a dropped reply ends short.
        std::this_thread::sleep_for(c.at_most);
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
        // The time is not measured for this case; whether the reply was dropped is decided by the
        // byte count at the end.
        dropped = c.at_most;
        break;
      }
      char buf[1024];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        dropped = Clock::now() - t0;
        break;
      }
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(c.pause);
    }
    // Joined before the next assertion, since leaving the scope with a running std::thread would
    // end the whole program.
    others.join();
    close(fd);
    ASSERT_TRUE(dropped) << "the slow reader held the reply for 15s; got " << got;
    EXPECT_GE(*dropped, c.at_least);
    EXPECT_LE(*dropped, c.at_most);
    // A complete reply would bring at least 25 MB of body plus its head, so fewer bytes prove it
    // was cut.
    EXPECT_LT(got, size_t{25} << 20);
  }
}

TEST_F(HttpLimitsTest, AtTheCapTheLongestIdleMakesRoomAndServedRequestsAreLeftAlone) {
  HttpLimits l = Short();
  l.read_header_timeout = 30s;  // the idle ones must still be open when the cap is reached
  l.max_connections = 4;
  Start(l);

  // Four connections without a request in progress: new, half-sent and kept alive.
  auto oldest = RawConn::Connect(port_);
  ASSERT_TRUE(oldest);
  // The pauses give the connections clearly different idle ages, so the order in which they are
  // closed can be foretold.
  std::this_thread::sleep_for(50ms);
  auto half = RawConn::Connect(port_);
  ASSERT_TRUE(half && half->Send("GET /x HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  // This one has a finished request behind it, so its idle time counts from that reply and it
  // ranks after the half-sent one.
  auto kept = Served();
  ASSERT_TRUE(kept);
  std::this_thread::sleep_for(50ms);
  auto fresh = RawConn::Connect(port_);
  ASSERT_TRUE(fresh);
  // Gives the server time to accept the fourth connection, so that the cap is really reached
  // before the first newcomer.
  std::this_thread::sleep_for(100ms);

  // Each newcomer (kept open) closes the one idle longest, in order.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  // With 4 allowed and 4 open, the first newcomer pushes out the oldest, the second the half-sent
  // one and the third the kept-alive one. That leaves the fresh connection and three newcomers. If
  // the newcomers were not held in the vector, their closing would make room and no victim would
  // be needed.
  for (RawConn* victim : {oldest.get(), half.get(), kept.get()}) {
    newcomers.push_back(Served());
    EXPECT_TRUE(newcomers.back()) << "a newcomer was not served at the cap";
    EXPECT_TRUE(victim->WaitClosed(2s));
  }
  EXPECT_FALSE(fresh->WaitClosed(200ms)) << "more connections were closed than room was needed";
}

TEST_F(HttpLimitsTest, WhenEveryConnectionServesARequestANewOneIsClosedAtOnce) {
  HttpLimits l = Short();
  l.max_connections = 3;
  Start(l);
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(RawConn::Connect(port_));
    ASSERT_TRUE(busy.back() && busy.back()->Send(Get("/slow")));
  }
  // All three requests must be inside the handler before the next client comes. One that was
  // merely connected would count as idle and could be closed to make room.
  ASSERT_TRUE(WaitForWaiters(3));
  auto late = RawConn::Connect(port_);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send(Get("/x")));
  EXPECT_TRUE(late->WaitClosed(2s)) << "a connection beyond the cap stayed open";
  // The extra client gets a bare close, with no error reply before it.
  EXPECT_TRUE(late->pending().empty());
  OpenGate();
  for (auto& c : busy) {
    auto r = c->Read(5s);
    ASSERT_TRUE(r) << "a served request was disturbed";
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_TRUE(Served()) << "room again once the requests were answered";
}

TEST_F(HttpLimitsTest, ABodyIsReadWholeBeforeTheHandlerAndAnOversizedOneIsRefused) {
  HttpLimits l = Short();
  l.max_body_bytes = 1024;
  Start(l);
  // The limit is 1024 bytes. The last case announces a chunk of hexadecimal 800, which is 2048
  // bytes and so twice the limit, and its size is only known from the chunk header, as there is no
  // Content-Length.
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool stays_open;
  } cases[] = {
      {"small_body", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, true},
      {"chunked_body",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, true},
      {"chunked_over_the_limit",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'a') + "\r\n0\r\n\r\n",
       413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Connect(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->Read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.stays_open) {
      // Body bytes left unread would be taken for the start of this second request, so a proper
      // answer shows that the first body was consumed to its end.
      ASSERT_TRUE(conn->Send(Get("/x")));
      auto again = conn->Read(5s);
      ASSERT_TRUE(again) << "the body was not consumed: the next request was lost";
      EXPECT_EQ(again->body, "ok");
    } else {
      // After the refusal the connection must not be reused, since the rest of the oversized body
      // may still be on its way.
      EXPECT_TRUE(conn->WaitClosed(2s));
    }
  }
}

}  // namespace
}  // namespace server
