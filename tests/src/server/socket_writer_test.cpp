#include "server/socket_writer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "rig/process.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = SocketWriter::Clock;

// Both ends of a loopback TCP connection, with small buffers so that writes fill them soon.
struct Connection {
  Connection() {
    const auto listener = rig::ListenLoopback(1);
    if (listener.fd < 0) return;
    reader = testing_http::ConnectLoopback(listener.port);
    writer = accept(listener.fd, nullptr, nullptr);
    close(listener.fd);
    const int small = 16 << 10;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Connection() {
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
  }
  bool ok() const { return reader >= 0 && writer >= 0; }
  // Reads what arrives until `want` bytes are in or `until`, `chunk` bytes a read, `pause`
  // between reads.
  std::string Read(size_t want, Clock::time_point until, size_t chunk = 64 << 10,
                   std::chrono::milliseconds pause = 0ms) const {
    std::string got;
    std::vector<char> buf(chunk);
    while (got.size() < want && Clock::now() < until) {
      pollfd p{reader, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(reader, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    return got;
  }
  int reader = -1, writer = -1;
};

TEST(SocketWriter, PartsArriveWholeAndInOrderThroughPartialWritesAndGroupsOfAnySize) {
  Connection c;
  ASSERT_TRUE(c.ok());
  std::mt19937 rng(11);
  std::vector<std::string> parts;
  std::string sent;
  for (int i = 0; i < 400; ++i) {
    // Empty parts among them, and parts far larger than the socket's buffer.
    const size_t n = i % 37 == 0 ? 0 : rng() % (i % 5 == 0 ? (256 << 10) : 300);
    std::string p;
    for (size_t k = 0; k < n; ++k) p.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
    sent += p;
    parts.push_back(std::move(p));
  }
  std::atomic<bool> all_ok{true};
  uint64_t handed = 0;
  std::thread writer([&] {
    SocketWriter w(c.writer, Clock::now() + 60s, 10s);
    for (size_t i = 0; i < parts.size();) {
      const size_t group = 1 + rng() % 13;  // past the parts one system call takes
      std::vector<std::string_view> views(
          parts.begin() + static_cast<long>(i),
          parts.begin() + static_cast<long>(std::min(parts.size(), i + group)));
      if (w.Write(views) != SocketWriter::Result::kOk) all_ok = false;
      i += views.size();
    }
    handed = w.handed();
  });
  // A reader slower than the writer: most writes find the buffer full.
  const std::string got = c.Read(sent.size(), Clock::now() + 60s, 8 << 10, 1ms);
  writer.join();
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(handed, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(SocketWriter, GivesUpOnAClientThatTakesNothingForTheStallTimeAndOnOneThatCrawlsAtTheDeadline) {
  const std::string big(8 << 20, 'x');
  const std::string_view parts[] = {big};
  {
    // Takes nothing: the stall time ends it, long before the deadline.
    Connection c;
    ASSERT_TRUE(c.ok());
    SocketWriter w(c.writer, Clock::now() + 600s, 300ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(w.Write(parts), SocketWriter::Result::kTimeout);
    EXPECT_LT(Clock::now() - t0, 60s);
    EXPECT_GT(w.handed(), 0u);
    EXPECT_LT(w.handed(), big.size());
  }
  {
    // Takes a little at a time (acknowledged a window at a time): never stalled, so only the
    // deadline ends it.
    Connection c;
    ASSERT_TRUE(c.ok());
    const auto deadline = Clock::now() + 3s;
    std::atomic<size_t> read{0};
    std::thread reader([&] { read = c.Read(big.size(), deadline + 1s, 4 << 10, 10ms).size(); });
    SocketWriter w(c.writer, deadline, 1s);
    EXPECT_EQ(w.Write(parts), SocketWriter::Result::kTimeout);
    EXPECT_GE(Clock::now(), deadline);
    reader.join();
    EXPECT_GT(read.load(), 0u);
    EXPECT_LT(read.load(), big.size());
  }
}

TEST(SocketWriter, PastItsDeadlineAWriteSendsNothingEvenWithRoomInTheSocket) {
  // A reply as a whole ends at its deadline, also for a client that takes it as fast as it comes.
  Connection c;
  ASSERT_TRUE(c.ok());
  SocketWriter w(c.writer, Clock::now() + 200ms, 10s);
  const std::string_view parts[] = {"some", " bytes"};
  ASSERT_EQ(w.Write(parts), SocketWriter::Result::kOk);
  EXPECT_EQ(c.Read(10, Clock::now() + 10s), "some bytes");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.Write(parts), SocketWriter::Result::kTimeout);
  EXPECT_EQ(w.handed(), 10u);
}

TEST(SocketWriter, AShutdownFromAnotherThreadStopsAWaitingWriter) {
  Connection c;
  ASSERT_TRUE(c.ok());
  const std::string big(8 << 20, 'x');
  const std::string_view parts[] = {big};
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    shutdown(c.writer, SHUT_RDWR);
  });
  SocketWriter w(c.writer, Clock::now() + 600s, 600s);
  const auto t0 = Clock::now();
  EXPECT_EQ(w.Write(parts), SocketWriter::Result::kGone);
  EXPECT_LT(Clock::now() - t0, 60s);
  closer.join();
  // And a writer whose client went away fails at once.
  EXPECT_EQ(w.Write(parts), SocketWriter::Result::kGone);
}

}  // namespace
}  // namespace server
