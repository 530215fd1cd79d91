/*
 * Drives the logger from several threads while its file rotates, then reads the rotated files back
 * to prove that no line was lost, split, mixed or repeated. Each message carries its thread
 * number, a sequence number and a run of one letter peculiar to the thread. After the join the
 * files are read from oldest to newest, so each thread's numbers must come out as 0, 1, 2 and so
 * on.
 */
#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/logger_testing.h"
#include "rig/process.h"
#include "test_util.h"

namespace {

using namespace logger_test;

// Eight threads log through several rotations; every line must arrive whole and exactly once.
TEST(LoggerConcurrencyTest, EightThreadsThroughRotations) {
  rig::TempDir dir;
  Captured err;
  Captured out;
  logger::testing::Reset(err.file(), out.file(), false, Clock::now());
  std::string path = dir.File("logs/x.log");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 600;
  // Sized so that the run fills about three and a half files: three rotations, nothing dropped.
  const std::size_t line_len = std::string("[DEBUG] 2025-03-01T12:00:00.123456+08:00  [").size() +
                               std::string(__FILE__).size() +
                               std::string(":99]:  thread=0 seq=299 \n").size() + 40;
  // 8 × 600 = 4800 lines over 3.5 files is about 1371 lines each: three full files and roughly 690
  // lines in the current one.
  const auto max_size = static_cast<std::int64_t>(kThreads * kPerThread * line_len / 3.5);
  logger::Init(logger::NewFileRotator(path, max_size, std::chrono::hours(1)), "debug");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          LOG_DEBUG("thread={} seq={} {}", t, i, std::string(40, static_cast<char>('a' + t)));
        } else {
          LOG_INFO("thread={} seq={} {}", t, i, std::string(40, static_cast<char>('a' + t)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Points the logger away from the captured streams before they are examined.
  logger::testing::Reset(stderr, stdout, std::nullopt, Clock::now());

  EXPECT_EQ(err.Text(), "") << "no write may fail";
  ASSERT_TRUE(Exists(path + ".3")) << "the run should cross several rotations";
  EXPECT_FALSE(Exists(path + ".4"));

  std::array<std::vector<int>, kThreads> seen;
  // The highest suffix is the oldest file.
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    std::string text = Slurp(path + suffix);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << "every file ends on a whole line";
    for (const std::string& line : Lines(text)) {
      // "[LEVEL] time  [file:line]:  thread=T seq=N xxxx...x"
      auto at = line.find("]:  thread=");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_TRUE(line.rfind("[DEBUG] ", 0) == 0 || line.rfind("[INFO] ", 0) == 0) << line;
      int t = -1, i = -1;
      char fill[64] = {};
      // The width 63 leaves room in fill for the closing zero.
      ASSERT_EQ(std::sscanf(line.c_str() + at, "]:  thread=%d seq=%d %63s", &t, &i, fill), 3)
          << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(std::string(fill), std::string(40, static_cast<char>('a' + t))) << line;
      // The exact length rules out text stuck to the end of a line, which sscanf would not notice
      // past the fill.
      EXPECT_EQ(line.size(),
                at + std::string("]:  thread=0 seq= ").size() + std::to_string(i).size() + 40)
          << line;
      seen[t].push_back(i);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) {
      // In order across the files, so nothing is missing or doubled.
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
  }
}

}  // namespace
