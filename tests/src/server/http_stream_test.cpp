// Replies whose body is encoded while it is sent, read by a client over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "expo/handler.h"
#include "expo/shared_gather.h"
#include "lib/expo/fixtures.h"
#include "lib/expo/gunzip.h"
#include "raw_client.h"
#include "rig/process.h"
#include "server/http.h"
#include "server/metrics_reply.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing_http::Get;
using testing_http::RawConn;

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

class StreamedReplyTest : public ::testing::Test {
 protected:
  // Serves /metrics as the program does, from `gathered`; /endless streams until it is stopped.
  void Start(expo::Gathered gathered, HttpLimits limits = {}) {
    gathering_ = std::make_shared<const expo::Gathering>(std::move(gathered));
    srv_ = std::make_unique<HttpServer>(
        "127.0.0.1:" + std::to_string(port_),
        [this](ResponseWriter& w, const HttpRequest& r) {
          if (r.path == "/endless")
            return w.Stream([this](const BodyWriter& write) { return Endless(write); });
          if (r.path == "/large")
            return w.Stream([this](const BodyWriter& write) { return Large(write); });
          WriteReply(w, expo::StreamReply(gathering_, r.Header("Accept"),
                                          r.HeaderValues("Accept-Encoding")));
        },
        limits);
    serve_ = std::async(std::launch::async, [this] { return srv_->ListenAndServe(); });
    ASSERT_TRUE(rig::Process::WaitFor([&] { return RawConn::Connect(port_) != nullptr; }, 10s));
  }
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(10s);
    if (serve_.valid()) serve_.wait_for(10s);
  }

  // Pieces of 64 KiB until the writer refuses one, 1 GiB at most; then says how far it got.
  bool Endless(const BodyWriter& write) {
    constexpr size_t kPiece = 64 << 10, kCap = size_t{1} << 30;
    size_t sent = 0;
    bool taken = true;
    std::string piece;
    while (taken && sent < kCap) {
      piece.assign(kPiece, 'x');
      taken = write(piece);
      sent += kPiece;
    }
    endless_.set_value({taken, sent});
    return taken;
  }

  // kLarge bytes in pieces of 64 KiB, more than a loopback connection buffers; counts the bodies
  // made to their end.
  static constexpr size_t kLarge = 32 << 20;
  bool Large(const BodyWriter& write) {
    constexpr size_t kPiece = 64 << 10;
    std::string piece;
    for (size_t sent = 0; sent < kLarge; sent += kPiece) {
      piece.assign(kPiece, 'y');
      if (!write(piece)) return false;
    }
    ++large_made_;
    return true;
  }

  int port_ = rig::FreePort();
  std::atomic<int> large_made_{0};
  std::shared_ptr<const expo::Gathering> gathering_;
  std::promise<std::pair<bool, size_t>> endless_;
  std::unique_ptr<HttpServer> srv_;
  std::future<base::Status> serve_;
};

TEST_F(StreamedReplyTest, ChunkedBodiesEqualTheWholeEncodingInEachFormatPlainAndGzipped) {
  const auto families = expo_test::ManyFamilies(40, 800);
  Start(families);
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    const char* accept;
  };
  const Case cases[] = {
      {"text", ""},
      {"delimited", kDelimited},
      {"proto_text",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text"},
      {"compact",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding="
       "compact-text"},
  };
  // All on one kept-alive connection: each reply's framing must end where the next begins.
  for (const auto& cs : cases) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(std::string(cs.name) + (gzip ? " gzip" : " plain"));
      const auto whole = expo::Encode(families, cs.accept, "");
      std::string extra = std::string("Accept: ") + cs.accept + "\r\n";
      if (gzip) extra += "Accept-Encoding: gzip\r\n";
      ASSERT_TRUE(c->Send(Get("/metrics", extra)));
      auto r = c->Read(30s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
      EXPECT_EQ(r->headers.count("content-length"), 0u);
      EXPECT_EQ(r->headers["content-type"], whole.headers.at(0).second);
      EXPECT_EQ(r->headers.count("content-encoding"), gzip ? 1u : 0u);
      ASSERT_GT(whole.body.size(), 1u << 20);
      EXPECT_EQ(gzip ? expo_test::Gunzip(r->body) : r->body, whole.body);
    }
  }
  EXPECT_TRUE(c->pending().empty()) << "bytes past the last reply";
}

TEST_F(StreamedReplyTest, HttpTenAndHeadGetTheWholeLengthUpFront) {
  const auto families = expo_test::ManyFamilies(40, 800);
  Start(families);
  const auto whole = expo::Encode(families, kDelimited, "");

  auto old = RawConn::Connect(port_);
  ASSERT_TRUE(old);
  ASSERT_TRUE(
      old->Send(std::string("GET /metrics HTTP/1.0\r\nAccept: ") + kDelimited + "\r\n\r\n"));
  auto r = old->Read(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r->headers["content-length"], std::to_string(whole.body.size()));
  EXPECT_EQ(r->body, whole.body);
  EXPECT_TRUE(old->WaitClosed(5s)) << "HTTP/1.0 without keep-alive closes after the reply";

  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD /metrics HTTP/1.1\r\nHost: t\r\nAccept: " + std::string(kDelimited) +
                      "\r\n\r\n"));
  r = c->Read(30s, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], std::to_string(whole.body.size()));
  EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
  // No body followed the head: the next reply on the connection starts right away.
  ASSERT_TRUE(c->Send(Get("/metrics", "Accept-Encoding: gzip\r\n")));
  r = c->Read(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(expo_test::Gunzip(r->body), expo::Encode(families, "", "").body);
}

TEST_F(StreamedReplyTest, AFailedGatheringIsStillTheWhole500Reply) {
  Start(base::Error("collector failed: boom"));
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/metrics", "Accept-Encoding: gzip\r\n")));
  auto r = c->Read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
  const std::string body =
      "An error has occurred while serving metrics:\n\ncollector failed: boom\n";
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r->headers.count("content-encoding"), 0u);
}

TEST_F(StreamedReplyTest, AClientThatStopsReadingIsDroppedAtTheStallTimeAndTheEncoderStops) {
  HttpLimits limits;
  limits.write_stall_timeout = 1s;
  limits.write_timeout = 600s;  // only the stall watchdog can end it in the test's time
  Start(expo::Gathered(std::vector<expo::Family>{}), limits);
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/endless")));  // and never read
  auto ended = endless_.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the encoder is still waiting";
  const auto [taken, sent] = ended.get();
  EXPECT_FALSE(taken) << "the last piece was refused";
  EXPECT_LT(sent, size_t{1} << 30);
  ASSERT_TRUE(c->WaitClosed(10s));
  EXPECT_EQ(c->pending().find("\r\n0\r\n\r\n"), std::string::npos) << "a cut body has no end";
}

TEST_F(StreamedReplyTest, AServerGoingAwayWhileAClientStallsInAStreamClosesItAndStopsTheEncoder) {
  HttpLimits limits;
  limits.write_stall_timeout = 600s;  // only the server's end may stop the stream in time
  limits.write_timeout = 600s;
  Start(expo::Gathered(std::vector<expo::Family>{}), limits);
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/endless")));
  ASSERT_TRUE(c->Read(30s, /*head=*/true));  // and no more: the encoder waits for room
  EXPECT_FALSE(srv_->Shutdown(300ms).ok()) << "an active stream outlives a graceful stop";
  srv_.reset();  // closes what still runs
  auto ended = endless_.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the encoder is still waiting";
  EXPECT_FALSE(ended.get().first) << "the last piece was refused";
  EXPECT_TRUE(c->WaitClosed(10s));
}

TEST_F(StreamedReplyTest, BeyondTheStreamsThatMayHoldAWorkerABodyIsMadeWholeAndTheWorkerFreed) {
  HttpLimits limits;
  limits.max_streams = 1;
  limits.write_stall_timeout = 600s;  // nothing but the cap may free the stalled stream's worker
  limits.write_timeout = 600s;
  Start(expo::Gathered(std::vector<expo::Family>{}), limits);

  auto stalled = RawConn::Connect(port_);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send(Get("/large")));
  auto head = stalled->Read(30s, /*head=*/true);  // and no more: its encoder waits
  ASSERT_TRUE(head);
  ASSERT_EQ(head->headers["transfer-encoding"], "chunked");
  auto c = RawConn::Connect(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/large")));
  // Made whole before a byte went out, so it was done while the stalled one still waits.
  ASSERT_TRUE(rig::Process::WaitFor([&] { return large_made_ == 1; }, 30s));
  auto r = c->Read(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r->headers["content-length"], std::to_string(kLarge));
  EXPECT_EQ(r->body.size(), kLarge);
  EXPECT_EQ(large_made_, 1) << "the stalled stream's encoder still waits for its client";

  // Once the stalled client goes, its place is free again: the next body streams.
  stalled.reset();
  ASSERT_TRUE(rig::Process::WaitFor(
      [&] {
        auto n = RawConn::Connect(port_);
        if (!n || !n->Send(Get("/large"))) return false;
        auto got = n->Read(60s);
        return got && got->headers["transfer-encoding"] == "chunked" && got->body.size() == kLarge;
      },
      30s));
}

}  // namespace
}  // namespace server
