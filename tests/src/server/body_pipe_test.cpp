#include "server/body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using server::BodyPipe;
using namespace std::chrono_literals;

TEST(BodyPipe, PiecesArriveWholeAndInOrderWhileTheProducerRefillsTheReadersBuffers) {
  BodyPipe pipe(64 << 10);
  std::string sent;
  std::atomic<int> refilled{0};
  std::thread producer([&] {
    std::mt19937 rng(7);
    std::string piece;
    for (int i = 0; i < 400; ++i) {
      const size_t n = 1 + rng() % (48 << 10);
      for (size_t k = 0; k < n; ++k) piece.push_back(static_cast<char>('a' + (i + k) % 26));
      // The copy has to be made before Push, which leaves the piece empty. Only the producer
      // touches this string until the join, so it needs no lock.
      sent += piece;
      ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 30s));
      ASSERT_TRUE(piece.empty());
      // An empty string that still owns 1 KB or more holds a heap buffer handed back through the
      // pipe.
      if (piece.capacity() >= (1 << 10)) ++refilled;  // a buffer the reader was done with
    }
    pipe.Finish(true);
  });
  std::string got;
  std::vector<std::string> pieces;
  for (;;) {
    // The callback keeps a reference to this flag, so after kWait the round must not end before
    // the callback has run.
    std::atomic<bool> woken{false};
    auto taken = pipe.Take(pieces, [&] { woken = true; });
    if (taken == BodyPipe::Taken::kEnd) break;
    ASSERT_NE(taken, BodyPipe::Taken::kCut);
    if (taken == BodyPipe::Taken::kWait) {
      while (!woken) std::this_thread::sleep_for(100us);
      continue;
    }
    ASSERT_FALSE(pieces.empty());
    // The strings are read but left in the vector, so the next Take gets their buffers back for
    // reuse.
    for (const auto& p : pieces) got += p;
  }
  producer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_GT(refilled.load(), 100);
}

// An empty chunk on the wire ends a chunked body: a reader must never be handed only empty
// pieces, however many the producer writes in a row.
TEST(BodyPipe, EmptyPiecesAreNeverHandedToTheReader) {
  BodyPipe pipe(64 << 10);
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 1s));
  EXPECT_EQ(pipe.Take(pieces, [] {}), BodyPipe::Taken::kWait);
  piece = "x";
  ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 1s));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 1s));
  pipe.Finish(true);
  ASSERT_EQ(pipe.Take(pieces, [] {}), BodyPipe::Taken::kData);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "x");
  EXPECT_EQ(pipe.Take(pieces, [] {}), BodyPipe::Taken::kEnd);
  pipe.Close();
  EXPECT_FALSE(pipe.Push(piece, BodyPipe::Clock::now() + 1s)) << "closed, even when empty";
}

TEST(BodyPipe, AFullPipeHoldsTheProducerUntilTakenClosedOrItsDeadline) {
  BodyPipe pipe(1000);
  std::string piece(1000, 'x');
  ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 1s));
  // Full: the next push waits, and gives up at its deadline.
  piece.assign(10, 'y');
  EXPECT_FALSE(pipe.Push(piece, BodyPipe::Clock::now() + 50ms));

  // A take makes room for a producer that waits.
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    std::string p(5, 'z');
    pushed = pipe.Push(p, BodyPipe::Clock::now() + 30s);
  });
  std::vector<std::string> out;
  // The pipe is full until this call, so exactly one piece can come out, whether or not the thread
  // has reached its Push yet. With data present no callback is needed.
  ASSERT_EQ(pipe.Take(out, nullptr), BodyPipe::Taken::kData);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], std::string(1000, 'x'));
  t.join();
  EXPECT_TRUE(pushed);

  // Many small pieces fill it too, by their count.
  BodyPipe small(1 << 20);
  std::string one;
  int accepted = 0;
  // A thousand one-byte pieces are far below the 1 MB bound, so a refusal in this loop can only
  // come from a limit on their number.
  while (accepted < 1000) {
    one = "a";
    if (!small.Push(one, BodyPipe::Clock::now() + 20ms)) break;
    ++accepted;
  }
  EXPECT_LT(accepted, 1000);

  // Closing wakes a producer that waits, and every later push fails.
  std::thread waiting([&] {
    std::string p(5, 'w');
    pushed = small.Push(p, BodyPipe::Clock::now() + 30s);
  });
  // The pause lets the thread reach its wait. The flag is still true from the earlier push, so
  // false afterwards is this push's own result.
  std::this_thread::sleep_for(20ms);
  small.Close();
  waiting.join();
  EXPECT_FALSE(pushed);
}

TEST(BodyPipe, TheEndIsToldAfterTheLastPiece) {
  for (bool whole : {true, false}) {
    BodyPipe pipe(1 << 20);
    std::string piece = "last";
    ASSERT_TRUE(pipe.Push(piece, BodyPipe::Clock::now() + 1s));
    pipe.Finish(whole);
    std::vector<std::string> out;
    ASSERT_EQ(pipe.Take(out, nullptr), BodyPipe::Taken::kData);
    EXPECT_EQ(out, std::vector<std::string>{"last"});
    // The argument of Finish decides the last answer: true gives kEnd, false gives kCut, and in
    // both cases the piece still held from the Take before is cleared out.
    EXPECT_EQ(pipe.Take(out, nullptr), whole ? BodyPipe::Taken::kEnd : BodyPipe::Taken::kCut);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
