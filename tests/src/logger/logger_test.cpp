/*
 * Drives the logger through its stages and compares the exact text that reaches the console
 * streams and the log file. The fixture swaps in captured streams, a fake clock and a fixed time
 * zone, because the logger's state is global and would otherwise carry over between tests. A test
 * moves on from the initial stage by calling InitDefaultLog, which drops the time, or Init, which
 * sets the level and, given a rotator, sends the lines to a file. Parameter tables cover the
 * terminal form, time stamps, levels and failing writes.
 */
#include "logger/logger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger_testing.h"
#include "rig/process.h"
#include "test_util.h"

namespace {

using namespace logger_test;
using logger::Level;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::chrono::hours kDay{24};

class LoggerTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westward, so "<+08>-8" lies 8 hours east of UTC and 04:00 UTC is
  // logged as 12:00. The zone and the fake time are set first because Reset already receives the
  // fake time as the logger's start.
  void SetUp() override {
    SetTimeZone("<+08>-8");
    SetFakeTime(Utc(2025, 3, 1, 4, 0, 0, 123'000'000));
    logger::testing::SetClock(&FakeNow);
    logger::testing::Reset(err_.file(), out_.file(), false, FakeNow());
  }
  void TearDown() override {
    // The logger goes back to the real streams while the captures still exist, since the fixture's
    // members are destroyed only after TearDown.
    logger::testing::Reset(stderr, stdout, std::nullopt, Clock::now());
    logger::testing::SetClock(nullptr);
    // Removing the variable is not enough: tzset makes the C library take up the change, so a
    // later test does not inherit this zone.
    unsetenv("TZ");
    tzset();
  }
  // Configured stage writing to a fresh file in the temporary directory.
  std::string InitFile(const std::string& level, const std::string& name = "x.log") {
    // An unknown level makes Init itself log two warnings, and these already go to the new file. A
    // test that passes such a level must expect them ahead of its own lines.
    std::string path = dir_.File(name);
    logger::Init(logger::NewFileRotator(path, 1'000'000, kDay), level);
    return path;
  }

  rig::TempDir dir_;
  Captured err_;
  Captured out_;
};

// A message is quoted only where its content calls for it: "plain" stays bare, while the ones with
// spaces are quoted. The time shows whole seconds, so the 123 ms of the fake clock vanish.
TEST_F(LoggerTest, InitialStageWritesKeyValueWithLocalTime) {
  LOG_INFO("hello world");
  LOG_WARN("plain");
  LOG_DEBUG("not at the factory level");
  LOG_ERROR("code {}: {}", 42, "broken=yes");
  EXPECT_EQ(err_.Text(),
            "time=\"2025-03-01T12:00:00+08:00\" level=info msg=\"hello world\"\n"
            "time=\"2025-03-01T12:00:00+08:00\" level=warning msg=plain\n"
            "time=\"2025-03-01T12:00:00+08:00\" level=error msg=\"code 42: broken=yes\"\n");
  EXPECT_EQ(out_.Text(), "");
}

// A newline inside a message is escaped, which keeps each entry on one line. An empty message
// drops the msg field altogether and leaves just the level.
TEST_F(LoggerTest, DefaultStageDropsTheTime) {
  logger::InitDefaultLog();
  LOG_INFO("{} version: {}\n", "velmora_exporter", "1.0.0");
  LOG_ERROR("Failed to read config file: {}", "open /nope.yaml: no such file or directory");
  LOG_DEBUG("hidden at info");
  LOG_INFO("");
  EXPECT_EQ(err_.Text(),
            "level=info msg=\"velmora_exporter version: 1.0.0\\n\"\n"
            "level=error msg=\"Failed to read config file: open /nope.yaml: no such file or "
            "directory\"\n"
            "level=info\n");
}

struct ColourCase {
  bool default_stage;
  Level level;
  std::string msg;
  std::string want;
};

class ColouredTest : public LoggerTest, public ::testing::WithParamInterface<ColourCase> {};

// Init gets no rotator, so the entry stays on the console while "debug" lets the lowest level
// through. InitDefaultLog has to run before it to select the form without the counter.
TEST_P(ColouredTest, TerminalForm) {
  const ColourCase& c = GetParam();
  // Started 12.9 s before the entry: the counter shows whole seconds.
  logger::testing::Reset(err_.file(), out_.file(), true, FakeNow() - milliseconds(12'900));
  if (c.default_stage) logger::InitDefaultLog();
  logger::Init(nullptr, "debug");
  logger::Write(c.level, "f.cpp", 1, c.msg);
  EXPECT_EQ(err_.Text(), c.want);
}

// Appends a given number of spaces; it does not pad to a width. The caller works out the count
// from the characters in the message.
std::string Pad(const std::string& s, std::size_t chars) {
  return s + std::string(chars, ' ');
}

// The message is filled up to 44 characters, with one more space before the newline: "hello" has 5
// and gets 39, "careful" has 7 and gets 37. The micro sign is two bytes but one character, so
// "1.5µs" also gets 39. The 50 x's exceed the width and are neither cut nor padded.
INSTANTIATE_TEST_SUITE_P(
    Table, ColouredTest,
    ::testing::Values(ColourCase{false, Level::kInfo, "hello",
                                 "\x1b[36mINFO\x1b[0m[0012] " + Pad("hello", 39) + " \n"},
                      ColourCase{false, Level::kError, "bad\n",
                                 "\x1b[31mERRO\x1b[0m[0012] " + Pad("bad", 41) + " \n"},
                      ColourCase{true, Level::kWarning, "careful",
                                 "\x1b[33mWARN\x1b[0m " + Pad("careful", 37) + " \n"},
                      ColourCase{true, Level::kDebug, "details",
                                 "\x1b[37mDEBU\x1b[0m " + Pad("details", 37) + " \n"},
                      // Only one trailing newline goes; padding counts characters, not bytes.
                      ColourCase{true, Level::kInfo, "two\n\n",
                                 "\x1b[36mINFO\x1b[0m " + Pad("two\n", 40) + " \n"},
                      ColourCase{true, Level::kInfo, "1.5\xC2\xB5s",
                                 "\x1b[36mINFO\x1b[0m " + Pad("1.5\xC2\xB5s", 39) + " \n"},
                      ColourCase{true, Level::kInfo, std::string(50, 'x'),
                                 "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"}));

// The path and line given to Write are printed as they are. A message's own newline is kept and
// the template adds another, hence the empty line at the end.
TEST_F(LoggerTest, ConfiguredStageLineMatchesTemplate) {
  std::string path = InitFile("debug");
  logger::Write(Level::kDebug, "/build/src/internal/collector/pg_stat_bgwriter_collector", 58,
                "Starting pg_stat_bgwriter collection");
  // The expected text derives both line numbers from here, so the two log calls must stay on the
  // next two lines with nothing in between.
  const int line = __LINE__ + 1;
  LOG_WARN("{} is {}", "answer", 42);
  LOG_INFO("ends in a newline\n");
  EXPECT_EQ(Slurp(path),
            "[DEBUG] 2025-03-01T12:00:00.123+08:00  "
            "[/build/src/internal/collector/pg_stat_bgwriter_collector:58]:  Starting "
            "pg_stat_bgwriter collection\n"
            "[WARNING] 2025-03-01T12:00:00.123+08:00  [" __FILE__ ":" +
                std::to_string(line) +
                "]:  answer is 42\n"
                "[INFO] 2025-03-01T12:00:00.123+08:00  [" __FILE__ ":" +
                std::to_string(line + 1) + "]:  ends in a newline\n\n");
  EXPECT_EQ(err_.Text(), "") << "nothing of the log may reach the console";
}

struct TimeCase {
  const char* tz;
  Clock::time_point at;
  const char* want;
};

class TemplateTimeTest : public LoggerTest, public ::testing::WithParamInterface<TimeCase> {};

// SetUp has already reset the logger under another zone, so it is reset again once the row's zone
// is set. The row's time is set after the file is configured and therefore applies to the entry
// itself.
TEST_P(TemplateTimeTest, LocalTimeWithTrimmedNanoseconds) {
  SetTimeZone(GetParam().tz);
  logger::testing::Reset(err_.file(), out_.file(), false, FakeNow());
  std::string path = InitFile("info");
  SetFakeTime(GetParam().at);
  logger::Write(Level::kInfo, "a.cpp", 7, "m");
  EXPECT_EQ(Slurp(path), std::string("[INFO] ") + GetParam().want + "  [a.cpp:7]:  m\n");
}

// Trailing zeros of the fraction are trimmed, and a zero fraction loses its point too: 120,000 ns
// prints as .00012. The 1969 row lies 0.75 s before the epoch, where rounding toward zero would
// give the wrong second. With an offset of minus 1 min 59 s the clock reads 03:58:01 but the zone
// -00:01, so the minutes are cut toward zero, not rounded down.
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateTimeTest,
    ::testing::Values(
        TimeCase{"<+08>-8", Utc(2025, 3, 1, 4, 0, 0, 500'000'000), "2025-03-01T12:00:00.5+08:00"},
        TimeCase{"UTC0", Utc(2025, 3, 1, 4, 0, 0), "2025-03-01T04:00:00Z"},
        TimeCase{"UTC0", Utc(2025, 3, 1, 4, 0, 0, 100'000'000), "2025-03-01T04:00:00.1Z"},
        TimeCase{"UTC0", Utc(2025, 3, 1, 4, 0, 59, 999'999'999), "2025-03-01T04:00:59.999999999Z"},
        TimeCase{"<-0330>3:30", Utc(2025, 3, 1, 4, 0, 0, 1), "2025-03-01T00:30:00.000000001-03:30"},
        TimeCase{"<+0545>-5:45", Utc(2025, 3, 1, 4, 0, 0, 120'000),
                 "2025-03-01T09:45:00.00012+05:45"},
        TimeCase{"<+08>-8", Utc(2024, 12, 31, 20, 0, 0), "2025-01-01T04:00:00+08:00"},
        TimeCase{"UTC0", Utc(1969, 12, 31, 23, 59, 59, 250'000'000), "1969-12-31T23:59:59.25Z"},
        // Offsets with seconds: the clock keeps them, the zone shows whole minutes only, and "Z"
        // when those are 0.
        TimeCase{"<+001932>-0:19:32", Utc(2025, 3, 1, 4, 0, 0), "2025-03-01T04:19:32+00:19"},
        TimeCase{"<+00>-0:00:30", Utc(2025, 3, 1, 4, 0, 0, 7), "2025-03-01T04:00:30.000000007Z"},
        TimeCase{"<-00>0:00:45", Utc(2025, 3, 1, 4, 0, 0), "2025-03-01T03:59:15Z"},
        TimeCase{"<-0001>0:01:59", Utc(2025, 3, 1, 4, 0, 0), "2025-03-01T03:58:01-00:01"}));

// The third entry returns to an earlier second. A cached text renewed only when time moves forward
// would still print 12:00:01 there.
TEST_F(LoggerTest, SecondsCacheFollowsTheClock) {
  std::string path = InitFile("info");
  SetFakeTime(Utc(2025, 3, 1, 4, 0, 0, 900'000'000));
  logger::Write(Level::kInfo, "a.cpp", 1, "one");
  SetFakeTime(Utc(2025, 3, 1, 4, 0, 1, 0));
  logger::Write(Level::kInfo, "a.cpp", 1, "two");
  SetFakeTime(Utc(2025, 3, 1, 4, 0, 0, 0));  // a clock stepped back
  logger::Write(Level::kInfo, "a.cpp", 1, "three");
  EXPECT_EQ(Slurp(path),
            "[INFO] 2025-03-01T12:00:00.9+08:00  [a.cpp:1]:  one\n"
            "[INFO] 2025-03-01T12:00:01+08:00  [a.cpp:1]:  two\n"
            "[INFO] 2025-03-01T12:00:00+08:00  [a.cpp:1]:  three\n");
}

struct LevelCase {
  std::string level;
  std::vector<std::string> passing;  // level texts that appear, in order
  bool warned;                       // the two warnings about an unknown level
};

class LevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

// One message is logged at each level, from error down to debug, and the level texts found in the
// file must match the row's list in order. This shows both what passes and that nothing is
// reordered.
TEST_P(LevelTest, FiltersAndWarns) {
  const LevelCase& c = GetParam();
  std::string path = InitFile(c.level);
  std::vector<std::string> lines = Lines(Slurp(path));
  std::size_t first = 0;
  if (c.warned) {
    // The warning quotes the level in lower case, so "TRACE" is reported as "trace". The blank in
    // " info" is kept, which is why that value counts as unknown.
    std::string lowered;
    for (char ch : c.level) lowered.push_back(static_cast<char>(std::tolower(ch)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[WARNING] ", 0), 0u) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("]:  unknown log level: " + lowered + ", use default level: warn"))
        << lines[0];
    EXPECT_EQ(lines[1].rfind("[WARNING] ", 0), 0u) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("]:  support level is [debug,info,warn]")) << lines[1];
    first = 2;
  } else {
    // A known level sets up silently: the file holds no line before the first entry.
    EXPECT_TRUE(lines.empty());
  }
  LOG_ERROR("e");
  LOG_WARN("w");
  LOG_INFO("i");
  LOG_DEBUG("d");
  lines = Lines(Slurp(path));
  std::vector<std::string> seen;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Takes the text between the brackets: in "[ERROR] ..." the closing one is at index 6, so 5
    // characters are read from index 1.
    seen.push_back(lines[i].substr(1, lines[i].find(']') - 1));
  }
  EXPECT_EQ(seen, c.passing);
  EXPECT_EQ(err_.Text(), "");
}

// This list also serves the unknown levels, as they fall back to warn. "error" and "warning" are
// among them, so asking for "error" still lets warnings through.
const std::vector<std::string> kUpToWarn{"ERROR", "WARNING"};
const std::vector<std::string> kUpToInfo{"ERROR", "WARNING", "INFO"};
const std::vector<std::string> kAll{"ERROR", "WARNING", "INFO", "DEBUG"};

INSTANTIATE_TEST_SUITE_P(
    Table, LevelTest,
    ::testing::Values(LevelCase{"info", kUpToInfo, false}, LevelCase{"INFO", kUpToInfo, false},
                      LevelCase{"debug", kAll, false}, LevelCase{"DEBUG", kAll, false},
                      LevelCase{"Debug", kAll, false}, LevelCase{"warn", kUpToWarn, false},
                      LevelCase{"WaRn", kUpToWarn, false}, LevelCase{"warning", kUpToWarn, true},
                      LevelCase{"error", kUpToWarn, true}, LevelCase{"", kUpToWarn, true},
                      LevelCase{" info", kUpToWarn, true}, LevelCase{"TRACE", kUpToWarn, true}));

// Without a rotator the level still takes effect but the form does not change: the warnings keep
// their time, since InitDefaultLog was not called.
TEST_F(LoggerTest, InitWithoutRotatorKeepsTheConsoleForm) {
  logger::Init(nullptr, "Warning");
  LOG_INFO("hidden at warn");
  EXPECT_EQ(err_.Text(),
            "time=\"2025-03-01T12:00:00+08:00\" level=warning msg=\"unknown log level: warning, "
            "use default level: warn\"\n"
            "time=\"2025-03-01T12:00:00+08:00\" level=warning msg=\"support level is "
            "[debug,info,warn]\"\n");
}

// The console copy gets no newline or prefix, so successive texts run together on standard output.
// The log copy is an ordinary info entry that carries the caller's file and line.
TEST_F(LoggerTest, LogOutputPrintsVerbatimAndLogsAtInfo) {
  std::string path = InitFile("info");
  // As above, the two calls must directly follow this line, or the expected line numbers no longer
  // match.
  const int line = __LINE__ + 1;
  logger::LogOutput("Shutting down server...");
  logger::LogOutput("{} and {}%", "text", 5);
  EXPECT_EQ(out_.Text(), "Shutting down server...text and 5%");
  EXPECT_EQ(Slurp(path), "[INFO] 2025-03-01T12:00:00.123+08:00  [" __FILE__ ":" +
                             std::to_string(line) +
                             "]:  Shutting down server...\n"
                             "[INFO] 2025-03-01T12:00:00.123+08:00  [" __FILE__ ":" +
                             std::to_string(line + 1) + "]:  text and 5%\n");
  EXPECT_EQ(err_.Text(), "");

  // Below info only the console text remains.
  logger::Init(nullptr, "warn");
  logger::LogOutput("again");
  EXPECT_EQ(out_.Text(), "Shutting down server...text and 5%again");
  // "again" was logged at info, which the new level drops, so the file still holds just the two
  // earlier entries.
  EXPECT_EQ(Lines(Slurp(path)).size(), 2u);
}

// One way for a log path to fail. The steps are plain function pointers, so the lambdas in the
// table cannot capture anything and get the directory or path as an argument.
struct FailCase {
  const char* name;
  // Prepares the directory and returns the log path.
  std::string (*make)(const std::string& dir);
  // The expected error, with "@" standing for the returned path.
  const char* error;
  // Makes the path writable again, or null when it cannot be repaired.
  void (*repair)(const std::string& path);
};

class FailingWriteTest : public LoggerTest, public ::testing::WithParamInterface<FailCase> {};

// A failure is not remembered: three entries give three identical reports. After the repair the
// same rotator is used without another Init, so it has to open the file anew for the next entry.
TEST_P(FailingWriteTest, EveryLostLineIsReportedAndLaterLinesRecover) {
  const FailCase& c = GetParam();
  std::string path = c.make(dir_.path());
  logger::Init(logger::NewFileRotator(path, 1'000'000, kDay), "info");
  for (int i = 0; i < 3; ++i) LOG_INFO("line {}", i);
  std::string want_error = c.error;
  // Rows whose error has no "@" are compared as written.
  if (auto at = want_error.find('@'); at != std::string::npos) want_error.replace(at, 1, path);
  std::string one = "Failed to write to log, " + want_error + "\n";
  EXPECT_EQ(err_.Text(), one + one + one);
  if (c.repair == nullptr) return;
  c.repair(path);
  LOG_INFO("after repair");
  EXPECT_EQ(err_.Text(), one + one + one) << "no new failure after the repair";
  // Lost entries are not kept for later, so only the one logged after the repair is in the file.
  std::vector<std::string> lines = Lines(Slurp(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("]:  after repair")) << lines[0];
}

// The rows fail at different steps: examining the path, opening it and writing. Opening /dev/full
// succeeds, but each write to it reports a full disk, which reaches the last step without filling
// a real one.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingWriteTest,
    ::testing::Values(
        FailCase{"ParentIsAFile",
                 [](const std::string& dir) {
                   std::FILE* f = std::fopen((dir + "/blocker").c_str(), "w");
                   std::fclose(f);
                   return dir + "/blocker/x.log";
                 },
                 "stat @: not a directory",
                 [](const std::string& path) {
                   // Cuts the file name off, which leaves the "blocker" file; a directory of the
                   // same name then takes its place.
                   std::string dir = path.substr(0, path.rfind('/'));
                   ASSERT_EQ(::unlink(dir.c_str()), 0);
                   ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
                 }},
        FailCase{"PathIsADirectory",
                 [](const std::string& dir) {
                   std::string p = dir + "/logdir";
                   ::mkdir(p.c_str(), 0755);
                   return p;
                 },
                 "open @: is a directory",
                 [](const std::string& path) { ASSERT_EQ(::rmdir(path.c_str()), 0); }},
        FailCase{"EmptyPath", [](const std::string&) { return std::string(); },
                 "open : no such file or directory", nullptr},
        FailCase{"DiskFull", [](const std::string&) { return std::string("/dev/full"); },
                 "write /dev/full: no space left on device", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory the process may not write to: the text names the path and the reason, and the
// process goes on. Root may write anywhere, so the check then runs as an unprivileged user.
TEST_F(LoggerTest, UnwritableDirectoryReportsPermissionDenied) {
  std::string dir = dir_.File("locked");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The unprivileged child needs search permission here to reach the locked directory at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::string path = dir + "/y.log";
  bool root = ::geteuid() == 0;
  // Without root, the directory loses its write bit. As root it stays at 0755, which already shuts
  // out the other user the child turns into.
  if (!root) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after giving up the root user the process could no longer
    // change it. Exit code 3 tells a failed switch apart from a logger that ended the process.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    logger::Init(logger::NewFileRotator(path, 1000, kDay), "info");
    LOG_INFO("first");
    // The child leaves through _exit, so it does not run the fixture's teardown or remove the
    // directory that the parent still uses.
    LOG_INFO("second");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child kept going after the failures";
  std::string one = "Failed to write to log, open " + path + ": permission denied\n";
  // The child inherited the captured stream, so its reports show up here. As _exit does not flush
  // stdio buffers, they must have been written out before it.
  EXPECT_EQ(err_.Text(), one + one);
  EXPECT_FALSE(Exists(path));
  ::chmod(dir.c_str(), 0755);
}

}  // namespace
