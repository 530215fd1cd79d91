// The cancel key of BackendKeyData is kept as received, 4 bytes in protocol 3.0 and up to 256 in
// 3.2, and goes whole into the CancelRequest of a statement cut by its deadline; a key outside
// those sizes is a protocol error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fake_server.h"
#include "rig/process.h"
#include "velmora/conn.h"
#include "velmora/db.h"

namespace {

using namespace std::chrono_literals;
using namespace vtest;

constexpr int32_t kCancelCode = 80877102;

std::string Key(size_t n) {
  std::string k;
  for (size_t i = 0; i < n; ++i) k += static_cast<char>(0xA0 + i * 7);
  return k;
}

// A log-in that ends with a BackendKeyData of `key` (after NegotiateProtocolVersion for 3.2, as
// a server of protocol 3.2 sends it).
std::string LoginWithKey(int32_t pid, const std::string& key) {
  return Msg('v', I32(2) + I32(0)) + AuthOk() + ParamStatus("TimeZone", "UTC") +
         Msg('K', I32(pid) + key) + Ready();
}

TEST(CancelKey, TheWholeKeyGoesIntoTheCancelRequest) {
  for (size_t size : {size_t{4}, size_t{32}, size_t{256}}) {
    SCOPED_TRACE(size);
    const std::string key = Key(size);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> cancel_raw;
    FakeListener server([&](ServerSide& s, int) {
      auto first = s.ReadStartup();
      if (!first) return;
      if (first->raw.size() >= 8 && first->raw.substr(4, 4) == I32(kCancelCode)) {
        {
          std::lock_guard l(mu);
          cancel_raw = first->raw;
        }
        cv.notify_all();
        return;  // hanging up confirms the request
      }
      s.Send(LoginWithKey(4242, key));
      // The session check runs and gets no answer: its deadline cuts it.
      s.Read();
      s.WaitClosed(10000);
    });
    auto db = velmora::DB::Open("velmora", server.Dsn("target_session_attrs=read-write"));
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto h = (*db)->WithDeadline(base::Deadline::After(1s));
    EXPECT_FALSE(h->Ping().ok());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return cancel_raw.has_value(); }));
    EXPECT_EQ(*cancel_raw,
              I32(static_cast<int32_t>(12 + size)) + I32(kCancelCode) + I32(4242) + key);
  }
}

TEST(CancelKey, KeptAsReceivedOrRefused) {
  const struct {
    size_t size;
    bool ok;
  } cases[] = {{4, true}, {32, true}, {256, true}, {0, false}, {3, false}, {257, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = Key(c.size);
    FakeConn fake([&](ServerSide& s) {
      if (!s.ReadStartup()) return;
      s.Send(LoginWithKey(7, key));
      s.WaitClosed();
    });
    velmora::LoginParams p;
    p.user = "alice";
    auto conn = velmora::Conn::LogIn(fake.TakeStream(), p);
    if (c.ok) {
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      EXPECT_EQ((*conn)->backend_cancel_key(), key);
      EXPECT_EQ((*conn)->backend_pid(), 7);
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message, "pq: malformed BackendKeyData message");
    }
    fake.Join();
  }
}

}  // namespace
