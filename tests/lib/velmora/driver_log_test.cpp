/*
 * Checks the text that VELMORA_LOG sends to standard output through a DriverLog: the layout of an
 * entry, the filtering by level and the wholeness of entries written from several threads. The
 * tests log while a vtest::CaptureStdout is in scope, then read it back with Text() and match it
 * as one string or split into lines. Messages carry their own level or thread number, so a lost,
 * extra or mixed entry can be told apart.
 */
#include "velmora/driver_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "net_helpers.h"

namespace velmora {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DriverLogTest, LineLayout) {
  const struct {
    LogLevel level;
    const char* name;
  } cases[] = {{LogLevel::kError, "error"},
               {LogLevel::kWarn, " warn"},
               {LogLevel::kInfo, " info"},
               {LogLevel::kDebug, "debug"},
               {LogLevel::kTrace, "trace"}};
  DriverLog log(LogLevel::kTrace);
  for (const auto& c : cases) {
    vtest::CaptureStdout out;
    // The entry must name the line of the VELMORA_LOG call, so that call has to stay directly
    // below this one.
    int line = __LINE__ + 1;
    VELMORA_LOG(&log, c.level, "dialing server", LogFields{{"host", "h"}, {"port", "1"}});
    std::string text = out.Text();
    // The four-letter level names come with a leading space, which keeps the column five wide, and
    // the last field is followed by a space before the newline.
    std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} driver_log_test\.cpp:)" +
                      std::to_string(line) + ": " + c.name +
                      R"( dialing server host=h port=1 \n$)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
  }
  vtest::CaptureStdout out;
  VELMORA_LOG(&log, LogLevel::kInfo, "err:pq: boom", LogFields{});
  EXPECT_TRUE(out.Text().ends_with(":  info err:pq: boom \n"));
}

TEST(DriverLogTest, EntriesAboveTheLevelAreDropped) {
  const struct {
    LogLevel configured;
    std::vector<LogLevel> written;
  } cases[] = {
      {LogLevel::kNone, {}},
      {LogLevel::kError, {LogLevel::kError}},
      {LogLevel::kInfo, {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo}},
      {LogLevel::kTrace,
       {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug, LogLevel::kTrace}},
  };
  for (const auto& c : cases) {
    DriverLog log(c.configured);
    vtest::CaptureStdout out;
    for (LogLevel l :
         {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug, LogLevel::kTrace}) {
      VELMORA_LOG(&log, l, "m" + std::to_string(static_cast<int>(l)), LogFields{});
    }
    // A null log must be accepted and write nothing, even for an error; an entry from it would
    // upset the line count below.
    const DriverLog* none = nullptr;
    VELMORA_LOG(none, LogLevel::kError, "never", LogFields{});
    std::vector<std::string> lines = Lines(out.Text());
    ASSERT_EQ(lines.size(), c.written.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(" m" + std::to_string(static_cast<int>(c.written[i])) + " "))
          << lines[i];
    }
  }
}

TEST(DriverLogTest, ConcurrentEntriesStayWhole) {
  DriverLog log(LogLevel::kDebug);
  vtest::CaptureStdout out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        VELMORA_LOG(&log, LogLevel::kDebug, "entry",
                    LogFields{{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
      }
    });
  }
  // Joining first ensures that all 4 * 200 = 800 entries are written before the capture is read.
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), 800u);
  // The pattern must cover the whole line, so two entries run together on one line fail to match.
  // One digit is enough for thread numbers 0 to 3.
  std::regex whole(R"(^\S+ \S+ driver_log_test\.cpp:\d+: debug entry thread=\d i=\d+ $)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace velmora
