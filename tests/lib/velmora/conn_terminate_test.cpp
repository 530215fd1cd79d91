// Closing a connection against scripted servers: with the wait for the server, the stream is
// closed only once the server hung up, and never later than the grace period or the bound on
// what is read; without it, nothing is read at all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deadline_checks.h"
#include "fake_server.h"
#include "velmora/cancel.h"
#include "velmora/conn.h"

namespace {

using namespace vtest;
using velmora::Conn;

// What the client did on its stream after sending Terminate, in order.
struct Trace {
  std::mutex mu;
  bool terminate_sent = false;
  size_t bytes_read = 0;           // after Terminate
  std::vector<std::string> steps;  // "read", "eof", "deadline", "close", after Terminate
  bool closed_before_terminate = false;
};

// A stream that records, into a trace the test keeps, what happens after Terminate is written.
class TracingStream : public FdStream {
 public:
  TracingStream(int fd, std::shared_ptr<Trace> trace) : FdStream(fd), trace_(std::move(trace)) {}
  ~TracingStream() override { Close(); }

  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    auto r = FdStream::ReadSome(buf, n);
    std::lock_guard l(trace_->mu);
    if (!trace_->terminate_sent) return r;
    if (r.ok()) {
      trace_->bytes_read += *r;
      if (trace_->steps.empty() || trace_->steps.back() != "read") trace_->steps.push_back("read");
    } else {
      trace_->steps.push_back(base::IsDeadlineExceeded(r.error()) ? "deadline" : "eof");
    }
    return r;
  }
  base::Status WriteAll(const char* buf, size_t n) override {
    {
      std::lock_guard l(trace_->mu);
      if (n == 5 && buf[0] == 'X') trace_->terminate_sent = true;
    }
    return FdStream::WriteAll(buf, n);
  }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      std::lock_guard l(trace_->mu);
      if (trace_->terminate_sent) {
        trace_->steps.push_back("close");
      } else {
        trace_->closed_before_terminate = true;
      }
    }
    FdStream::Close();
  }

 private:
  std::shared_ptr<Trace> trace_;
  bool closed_ = false;
};

enum class After { kHangUp, kStayOpen, kFlood };

// The server's part after the log-in: reads Terminate, then hangs up, stays open until the
// client hangs up, or sends bytes until the client hangs up (at most 64 MiB).
void Serve(ServerSide& s, After after, bool* got_terminate, bool* client_hung_up) {
  auto m = s.Read();
  *got_terminate = m && m->type == 'X';
  switch (after) {
    case After::kHangUp:
      s.Close();
      return;
    case After::kStayOpen:
      *client_hung_up = s.WaitClosed(10000);
      return;
    case After::kFlood: {
      const std::string chunk(4096, 'N');
      for (size_t sent = 0; sent < (64u << 20);) {
        ssize_t n = ::send(s.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      *client_hung_up = true;  // the send failed: the client closed its end
      return;
    }
  }
}

TEST(ConnTerminate, WaitForTheServerEndsAtItsHangUpTheGraceOrTheBound) {
  constexpr size_t kReadBound = 64 * 1024;
  constexpr size_t kOneRead = 512;  // what one read of the drain takes at most
  struct Case {
    const char* name;
    After after;
    bool wait;
    std::vector<std::string> want_steps;
    bool whole_grace;  // the wait lasts the grace period
  } cases[] = {
      {"waits for the hang-up", After::kHangUp, true, {"eof", "close"}, false},
      {"a server that never hangs up: ends with the grace",
       After::kStayOpen,
       true,
       {"deadline", "close"},
       true},
      {"a server that floods: stops at the bound", After::kFlood, true, {"read", "close"}, false},
      {"no wait: closes at once", After::kStayOpen, false, {"close"}, false},
      {"no wait, flooding server: reads nothing", After::kFlood, false, {"close"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool got_terminate = false, client_hung_up = false;
    auto trace = std::make_shared<Trace>();
    {
      FakeConn fake(
          AfterLogin([&](ServerSide& s) { Serve(s, c.after, &got_terminate, &client_hung_up); }));
      auto conn = Conn::LogIn(std::make_unique<TracingStream>(fake.TakeFd(), trace),
                              velmora::LoginParams{});
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      const auto t0 = Clock::now();
      EXPECT_TRUE((*conn)->Terminate(c.wait).ok());
      const auto took = Since(t0);
      EXPECT_LT(took, kBound);
      if (c.whole_grace) {
        EXPECT_GE(took, velmora::kCancelGrace);
      }
      conn->reset();
      fake.Join();
    }
    std::lock_guard l(trace->mu);
    EXPECT_FALSE(trace->closed_before_terminate);
    EXPECT_TRUE(got_terminate) << "the server never got Terminate";
    EXPECT_EQ(trace->steps, c.want_steps);
    if (c.after == After::kStayOpen) {
      EXPECT_TRUE(client_hung_up) << "the client kept the connection open";
    }
    if (c.after == After::kFlood && c.wait) {
      // It read while the server talked, and then no more than the bound.
      EXPECT_GE(trace->bytes_read, kReadBound);
      EXPECT_LT(trace->bytes_read, kReadBound + kOneRead);
    } else {
      EXPECT_EQ(trace->bytes_read, 0u);
    }
  }
}

// A connection whose exchange is out of step hangs up without a word, and so without waiting.
TEST(ConnTerminate, BrokenConnectionHangsUpWithoutTerminate) {
  bool client_hung_up = false;
  auto trace = std::make_shared<Trace>();
  {
    FakeConn fake(AfterLogin([&](ServerSide& s) { client_hung_up = s.WaitClosed(10000); }));
    auto conn =
        Conn::LogIn(std::make_unique<TracingStream>(fake.TakeFd(), trace), velmora::LoginParams{});
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    (*conn)->MarkBroken();
    EXPECT_TRUE((*conn)->Terminate(/*wait_for_server=*/true).ok());
    conn->reset();
    fake.Join();
  }
  std::lock_guard l(trace->mu);
  EXPECT_TRUE(client_hung_up);
  EXPECT_FALSE(trace->terminate_sent) << "a broken connection still sent Terminate";
  EXPECT_TRUE(trace->closed_before_terminate);
}

}  // namespace
