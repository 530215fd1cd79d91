/*
 * Drives an HttpServer over real loopback connections and checks the replies, when connections
 * stay open or close, how Shutdown behaves and which errors listening reports. The fixture runs
 * ListenAndServe on a second thread, keeps its status in a future and stops the server after the
 * test, while the test body acts as the client through RawConn. A gate shared by handler and test
 * holds a "/slow" request in progress for as long as the test needs it. The listen-error tests do
 * without the fixture, because there ListenAndServe is expected to return on the calling thread.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "raw_client.h"
#include "rig/process.h"
#include "server/http.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing_http::Get;
using testing_http::RawConn;

// A gate the "/slow" handler waits at until the test opens it.
class Gate {
 public:
  // The gate stays open for good: a later Pass returns without blocking, and a second Open, such
  // as the one in TearDown, changes nothing.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    // Counts arrivals and is not lowered on the way out, so WaitForWaiters(1) still holds after
    // the handler has gone through.
    ++waiting_;
    // Handlers and the test wait on the same condition variable, so all are woken; a single
    // wake-up could go to another handler and miss the test.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once n handlers have reached the gate, which proves that the request is running and not
  // merely sent; false after 10 s.
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void StartOn(const std::string& addr) {
    srv_ = std::make_unique<HttpServer>(addr, [this](ResponseWriter& w, const HttpRequest& r) {
      // After the gate this falls through to the common reply below, which then says "slow".
      if (r.path == "/slow") gate_.Pass();
      if (r.path == "/method") {
        w.Write(r.method);
        return;
      }
      w.SetHeader("Content-Type", "text/plain");
      w.Write(r.path == "/slow" ? "slow" : "fast");
    });
    // ListenAndServe blocks while the server runs. The async policy forces a thread; a deferred
    // call would not start until someone asked for its result.
    serve_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
    // The serving thread gives no sign when it is ready, so connecting is retried until it works.
    // These probe connections are dropped at once.
    ASSERT_TRUE(rig::Process::WaitFor([&] { return RawConn::Connect(port_) != nullptr; }, 10s))
        << "server did not come up on " << addr;
  }
  void Start() { StartOn("127.0.0.1:" + std::to_string(port_)); }

  void TearDown() override {
    // Opened before Shutdown, since a handler still held at the gate would make Shutdown wait out
    // its 10 s.
    gate_.Open();
    // Null when a test was skipped before it made a server.
    if (srv_) {
      (void)srv_->Shutdown(10s);
      // No longer valid if the test itself has taken the status with get().
      if (serve_.valid()) {
        ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
        auto st = serve_.get();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(IsServerClosed(st.error())) << st.error().message;
      }
    }
  }

  int port_ = rig::FreePort();
  Gate gate_;
  std::unique_ptr<HttpServer> srv_;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // must end while srv_ and gate_ still exist.
  std::future<base::Status> serve_;
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  // Two pipelined requests, then one more after the replies.
  ASSERT_TRUE(c->Send(Get("/a") + Get("/b")));
  for (int i = 0; i < 2; ++i) {
    auto r = c->Read(5s);
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "fast");
    // The handler sets no length; the server counts the four bytes of "fast" itself.
    EXPECT_EQ(r->headers["content-length"], "4");
    EXPECT_EQ(r->headers["content-type"], "text/plain");
    EXPECT_FALSE(r->headers["date"].empty());
    // HTTP/1.1 connections persist by default, so a kept connection is not announced.
    EXPECT_EQ(r->headers.count("connection"), 0u);
  }
  ASSERT_TRUE(c->Send(Get("/c")));
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
}

struct CloseCase {
  // Becomes part of the gtest name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string request;
  std::string status_line;
};

class HttpServerClose : public HttpServerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(HttpServerClose, ClosesAfterTheReply) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(GetParam().request));
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, GetParam().status_line);
  EXPECT_TRUE(c->WaitClosed(5s));
}

// In "huge_body" the request announces 10000000 bytes but sends 3: the server must answer and
// close instead of waiting for the other 9999997. "cut_escape" ends after one hex digit, while
// "bad_escape" has two characters that are not hex.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerClose,
    ::testing::Values(
        CloseCase{"http10", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        CloseCase{"connection_close", Get("/x", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
        CloseCase{"garbage", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        CloseCase{"bad_escape", Get("/%zz"), "HTTP/1.1 400 Bad Request"},
        CloseCase{"cut_escape", Get("/a%2"), "HTTP/1.1 400 Bad Request"},
        CloseCase{"relative_target", Get("nopath"), "HTTP/1.1 400 Bad Request"},
        CloseCase{"huge_header", Get("/x", "X-Big: " + std::string(1100000, 'a') + "\r\n"),
                  "HTTP/1.1 431 Request Header Fields Too Large"},
        CloseCase{"huge_body", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nabc",
                  "HTTP/1.1 200 OK"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, BadRequestSaysSoInPlainText) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/%zz")));
  // The reply carries no Content-Length, so only the close marks its end; the pending bytes are
  // compared after that.
  ASSERT_TRUE(c->WaitClosed(5s));
  EXPECT_EQ(c->pending(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
}

// The handler echoes the method only if the path is exactly "/method". So "%6D" must have become
// "m", and the scheme, host and query of the absolute target must be gone; otherwise the body
// would be "fast".
TEST_F(HttpServerTest, DecodedPathAndAbsoluteTargetsReachTheHandler) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  // "/method" spelled with escapes, then in absolute form.
  ASSERT_TRUE(c->Send("PUT /%6Dethod HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT");
  ASSERT_TRUE(c->Send("DELETE http://example.org/method?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "DELETE");
}

TEST_F(HttpServerTest, HeadGetsTheHeadersWithoutTheBody) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Content-Length says 4 though no body follows, so the reader has to be told not to wait for
  // one.
  auto r = c->Read(5s, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], "4");
  // Had a body been sent, it would now stand in front of the next reply.
  ASSERT_TRUE(c->Send(Get("/y")));
  r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "fast");
}

TEST_F(HttpServerTest, SmallBodyIsDroppedAndTheConnectionGoesOn) {
  Start();
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  // If the five body bytes were left unread, the next request line would begin "helloGET" and the
  // second reply would not be "fast".
  ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + Get("/y")));
  for (int i = 0; i < 2; ++i) {
    auto r = c->Read(5s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "fast");
  }
}

TEST_F(HttpServerTest, SlowRequestDoesNotHoldUpOthers) {
  Start();
  auto slow = RawConn::Connect(port_);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(Get("/slow")));
  // Without this wait the fast requests could be served before the slow handler had even started,
  // and the test would prove nothing.
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  for (int i = 0; i < 3; ++i) {
    auto fast = RawConn::Connect(port_);
    ASSERT_TRUE(fast);
    ASSERT_TRUE(fast->Send(Get("/fast")));
    auto r = fast->Read(5s);
    ASSERT_TRUE(r) << "a fast request waited for the slow one";
    EXPECT_EQ(r->body, "fast");
  }
  gate_.Open();
  auto r = slow->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndTheListener) {
  Start();
  auto idle = RawConn::Connect(port_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(Get("/x")));
  // Taking the whole reply leaves the connection idle before Shutdown begins.
  ASSERT_TRUE(idle->Read(5s));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = srv_->Shutdown(5s);
  EXPECT_TRUE(st.ok()) << st.error().message;
  // Well below the 5 s allowed, so the idle connection was closed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(idle->WaitClosed(5s));
  ASSERT_EQ(serve_.wait_for(5s), std::future_status::ready);
  // This empties the future, so TearDown skips its own check of the status.
  auto served = serve_.get();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(IsServerClosed(served.error()));
  EXPECT_EQ(served.error().message, "http: Server closed");
  EXPECT_EQ(RawConn::Connect(port_), nullptr) << "the listener is closed";
}

TEST_F(HttpServerTest, ShutdownWaitsForActiveRequestsAndClosesThemAfter) {
  Start();
  auto slow = RawConn::Connect(port_);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(Get("/slow")));
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  // Shutdown blocks until the handler is done, and this thread is the one that must open the gate.
  auto stopping = std::async(std::launch::async, [&] { return srv_->Shutdown(10s); });
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout)
      << "shutdown did not wait for the running request";
  gate_.Open();
  auto r = slow->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  // The client did not ask for this; the server adds it because it is stopping.
  EXPECT_EQ(r->headers["connection"], "close");
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopping.get().ok());
  EXPECT_TRUE(slow->WaitClosed(5s));
}

struct BusyCase {
  const char* name;
  std::string sent;  // what the busy connection has sent
};

class HttpServerDeadline : public HttpServerTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(HttpServerDeadline, ShutdownGivesUpAtTheDeadline) {
  Start();
  auto busy = RawConn::Connect(port_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(GetParam().sent));
  // The string also selects the case: only the "/slow" request reaches the gate, and waiting in
  // the other two cases would time out.
  if (GetParam().sent == Get("/slow")) {
    ASSERT_TRUE(gate_.WaitForWaiters(1));
  }
  // Let the server see the connection (and the partial bytes) before it stops.
  auto probe = RawConn::Connect(port_);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->Send(Get("/x", "Connection: close\r\n")));
  ASSERT_TRUE(probe->Read(5s));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = srv_->Shutdown(300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  // The lower bound shows that Shutdown used its whole 300 ms, the upper one that it did not hang
  // on the busy connection.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// None of the three counts as idle: a handler at the gate, headers without their closing blank
// line, and a connection that has sent nothing. Each must hold Shutdown until its deadline.
INSTANTIATE_TEST_SUITE_P(Table, HttpServerDeadline,
                         ::testing::Values(BusyCase{"handler_running", Get("/slow")},
                                           BusyCase{"partial_headers",
                                                    "GET /x HTTP/1.1\r\nHost: t\r\n"},
                                           BusyCase{"connected_silent", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, ShutdownBeforeServingMakesServingEndAtOnce) {
  HttpServer srv("127.0.0.1:" + std::to_string(rig::FreePort()),
                 [](ResponseWriter&, const HttpRequest&) {});
  EXPECT_TRUE(srv.Shutdown(1s).ok());
  // Runs on the test's own thread, so the server has to remember the earlier Shutdown; if it began
  // to serve, this call would block.
  auto st = srv.ListenAndServe();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsServerClosed(st.error()));
}

struct ListenCase {
  const char* name;
  std::string addr;
  std::string error;
};

class ListenErrors : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenErrors, ReportTheListenerError) {
  HttpServer srv(GetParam().addr, [](ResponseWriter&, const HttpRequest&) {});
  auto st = srv.ListenAndServe();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, GetParam().error);
}

// Malformed addresses are refused with the offending part in the message: the whole address, or
// just the port, as with 99999, which exceeds 65535. The last two are well formed but fail later,
// at lookup and at bind: ".invalid" names are reserved never to resolve, and the foreign address
// comes from a range reserved for documentation.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenErrors,
    ::testing::Values(
        ListenCase{"unbracketed_v6", "::1:8080",
                   "listen tcp: address ::1:8080: too many colons in address"},
        ListenCase{"no_port", "127.0.0.1",
                   "listen tcp: address 127.0.0.1: missing port in address"},
        ListenCase{"port_too_big", "127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
        ListenCase{"port_negative", "127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        ListenCase{"port_word", "127.0.0.1:http8", "listen tcp: address http8: invalid port"},
        ListenCase{"open_bracket", "[::1:80",
                   "listen tcp: address [::1:80: missing ']' in address"},
        ListenCase{"stray_bracket", "a]:80",
                   "listen tcp: address a]:80: unexpected ']' in address"},
        ListenCase{"unknown_host", "no-such-host.invalid:80",
                   "listen tcp: lookup no-such-host.invalid: no such host"},
        ListenCase{"foreign_address", "192.0.2.1:8080",
                   "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, AddressInUse) {
  // Hold a listening socket on a port, then ask the server for the same one.
  const auto listener = rig::ListenLoopback(1);
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd, port = listener.port;
  HttpServer srv("127.0.0.1:" + std::to_string(port), [](ResponseWriter&, const HttpRequest&) {});
  auto st = srv.ListenAndServe();
  // Kept open until ListenAndServe has returned, so the port is truly taken, and closed before the
  // assertions, which may leave the test early.
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// Tries a real bind to ::1, since a system can offer IPv6 sockets and still have no loopback
// address. The port stays 0, so the kernel picks a free one and the probe cannot clash with a port
// in use.
bool haveV6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(HttpServerTest, EmptyHostListensOnEveryInterface) {
  StartOn(":" + std::to_string(port_));
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/x")));
  ASSERT_TRUE(c->Read(5s));
  // IPv6 is checked only where the machine has it; the IPv4 part above must hold everywhere.
  if (haveV6Loopback()) {
    auto c6 = RawConn::Connect(port_, /*v6=*/true);
    ASSERT_TRUE(c6);
    ASSERT_TRUE(c6->Send(Get("/x")));
    ASSERT_TRUE(c6->Read(5s));
  }
}

TEST_F(HttpServerTest, BracketedV6Literal) {
  if (!haveV6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // StartOn is not used because it polls over IPv4, where this server must not answer. Filling
  // srv_ and serve_ still lets TearDown stop it.
  srv_ = std::make_unique<HttpServer>("[::1]:" + std::to_string(port_),
                                      [](ResponseWriter& w, const HttpRequest&) { w.Write("v6"); });
  serve_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
  ASSERT_TRUE(rig::Process::WaitFor([&] { return RawConn::Connect(port_, true) != nullptr; }, 10s));
  auto c = RawConn::Connect(port_, true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  auto r = c->Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "v6");
  EXPECT_EQ(RawConn::Connect(port_, false), nullptr) << "only ::1 was asked for";
}

}  // namespace
}  // namespace server
