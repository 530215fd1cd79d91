// Replies made whole before they are sent (HTTP/1.0 clients, beyond the streams): made once per
// gathering and format and shared by the clients waiting on them, released as soon as their
// connection ends, and held under a cap beyond which a scrape waits and is then answered 503.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "expo/shared_gather.h"
#include "lib/expo/fixtures.h"
#include "raw_client.h"
#include "rig/process.h"
#include "server/http.h"
#include "server/metrics_reply.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing_http::RawConn;

constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";

// More than a loopback connection buffers, so that a client that reads only the head keeps the
// rest of the reply in the server.
const std::vector<expo::Family>& LargeFamilies() {
  static const auto families = expo_test::ManyFamilies(40, 10000);
  return families;
}

std::string Get10(const std::string& path) {
  return "GET " + path + " HTTP/1.0\r\nHost: t\r\n\r\n";
}

class ReplyMemoryTest : public ::testing::Test {
 protected:
  // /metrics serves the current gathering as the program does, within the deadline the query
  // names in milliseconds (default 10 s); /held sends the test's own shared body.
  void Start(HttpLimits limits = {}) {
    NewGathering();
    srv_ = std::make_unique<HttpServer>(
        "127.0.0.1:" + std::to_string(port_),
        [this](ResponseWriter& w, const HttpRequest& r) {
          if (r.path == "/held") return w.Write(std::shared_ptr<const std::string>(held_));
          const int ms = r.raw_query.empty() ? 10000 : std::stoi(r.raw_query);
          std::shared_ptr<const expo::Gathering> g;
          {
            std::lock_guard lock(mu_);
            g = gathering_;
          }
          WriteReply(w, expo::StreamReply(g, "", "", base::Deadline::After(ms * 1ms)));
        },
        limits);
    serve_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
    ASSERT_TRUE(rig::Process::WaitFor([&] { return RawConn::Connect(port_) != nullptr; }, 10s));
  }
  void NewGathering() {
    std::lock_guard lock(mu_);
    gathering_ = std::make_shared<const expo::Gathering>(LargeFamilies());
  }
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(10s);
    if (serve_.valid()) serve_.wait_for(10s);
  }
  // A client that asked for `path` over HTTP/1.0 and read the head of its reply only.
  std::unique_ptr<RawConn> Waiting(const std::string& path, int* length = nullptr) {
    auto c = RawConn::Connect(port_);
    if (!c || !c->Send(Get10(path))) return nullptr;
    auto head = c->Read(60s, /*head=*/true);
    if (!head || head->status != 200) return nullptr;
    if (length) *length = std::stoi(head->headers["content-length"]);
    return c;
  }
  bool HeldComesTo(size_t bytes) {
    return rig::Process::WaitFor([&] { return srv_->RepliesHeldBytes() == bytes; }, 20s);
  }

  int port_ = rig::FreePort();
  std::mutex mu_;
  std::shared_ptr<const expo::Gathering> gathering_;
  std::shared_ptr<const std::string> held_;
  std::unique_ptr<HttpServer> srv_;
  std::future<base::Status> serve_;
};

TEST_F(ReplyMemoryTest, AWholeReplyIsMadeOncePerGatheringAndSharedByTheClientsWaitingOnIt) {
  HttpLimits limits;
  limits.write_stall_timeout = 600s;
  Start(limits);
  int length = 0;
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(Waiting("/metrics", &length));
    ASSERT_TRUE(waiting.back()) << "client " << i;
  }
  ASSERT_GT(length, 16 << 20);
  const size_t held = srv_->RepliesHeldBytes();
  EXPECT_GE(held, static_cast<size_t>(length));
  EXPECT_LT(held, 2 * static_cast<size_t>(length)) << "20 clients, one body";

  // Each of them gets the whole body, the same bytes a streamed reply carries.
  std::string streamed;
  expo::EncodeStreamed(LargeFamilies(), expo::Format::kText, nullptr, [&](std::string& piece) {
    streamed += piece;
    piece.clear();
    return true;
  });
  ASSERT_EQ(static_cast<size_t>(length), streamed.size());
  ASSERT_TRUE(waiting.front()->WaitClosed(60s));
  EXPECT_TRUE(waiting.front()->pending() == streamed) << "the body differs";
  waiting.clear();
  EXPECT_TRUE(HeldComesTo(0));
}

TEST_F(ReplyMemoryTest, EveryWayAConnectionEndsReleasesItsReplyAtOnce) {
  HttpLimits limits;
  limits.write_stall_timeout = 1s;
  limits.write_timeout = 600s;
  Start(limits);
  held_ = std::make_shared<const std::string>(std::string(48 << 20, 'h'));
  std::weak_ptr<const std::string> body = held_;

  // The client goes away after the head.
  ASSERT_TRUE(Waiting("/metrics"));
  EXPECT_TRUE(HeldComesTo(0)) << srv_->RepliesHeldBytes() << " bytes still held";

  // The client stays but takes nothing: dropped at the stall time.
  auto stalled = Waiting("/metrics");
  ASSERT_TRUE(stalled);
  EXPECT_GT(srv_->RepliesHeldBytes(), 0u);
  EXPECT_TRUE(stalled->WaitClosed(30s));
  EXPECT_TRUE(HeldComesTo(0)) << srv_->RepliesHeldBytes() << " bytes still held";

  // A body the handler shares: the server lets go of it too.
  auto gone = Waiting("/held");
  ASSERT_TRUE(gone);
  gone.reset();
  held_.reset();
  EXPECT_TRUE(rig::Process::WaitFor([&] { return body.expired(); }, 20s))
      << "the closed connection still holds its body";
}

TEST_F(ReplyMemoryTest, BeyondTheCapAScrapeWaitsWithinItsDeadlineThenGets503) {
  HttpLimits limits;
  limits.max_reply_memory = 1;  // one reply at a time
  limits.write_stall_timeout = 600s;
  limits.write_timeout = 600s;
  Start(limits);
  auto first = Waiting("/metrics");
  ASSERT_TRUE(first);

  // The same gathering's body is shared: no new memory, no wait.
  auto same = Waiting("/metrics?100");
  ASSERT_TRUE(same) << "a shared body counts once";
  same.reset();

  NewGathering();
  auto refused = RawConn::Connect(port_);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->Send(Get10("/metrics?300")));
  ASSERT_TRUE(refused->WaitClosed(30s));
  EXPECT_EQ(refused->pending(), kReply503);

  // One that may wait longer is served once the first client is gone.
  auto patient = RawConn::Connect(port_);
  ASSERT_TRUE(patient);
  ASSERT_TRUE(patient->Send(Get10("/metrics?30000")));
  first.reset();
  auto served = patient->Read(60s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
}  // namespace server
