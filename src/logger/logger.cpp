/*
 * Formats log entries and writes them to stderr or to a rotating file. Write is the common path:
 * under the state's mutex it picks a layout, builds the line in a shared buffer, and hands it to
 * the rotator if there is one, else to the console. Init and InitDefaultLog change that state and
 * the level. The level and the test clock are atomics outside the lock, so Enabled can filter
 * without waiting. Write does not filter by level itself; WriteOutput asks Enabled first.
 */
#include "logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "gotext/rfc3339.h"
#include "gotext/utf8.h"
#include "logger/logger_testing.h"
#include "logger/quote.h"

namespace logger {
namespace {

using Clock = std::chrono::system_clock;

enum class Form {
  kTextWithTime,  // factory settings: key=value with time
  kTextNoTime,    // default stage
  kTemplate,      // configured stage: the file line template
};

struct State {
  std::mutex mu;
  Form form = Form::kTextWithTime;
  bool reportCaller = false;
  std::unique_ptr<FileRotator> rotator;  // when set, the only output
  std::FILE* err = stderr;
  std::FILE* out = stdout;
  std::optional<bool> forceTerminal;
  bool terminal = false;
  Clock::time_point start = Clock::now();
  std::string line;  // reused for every entry, under mu
  // Local-time text of the last whole second seen, so most lines skip the calendar conversion.
  std::int64_t cachedSec = INT64_MIN;
  std::string cachedDate;  // "2006-01-02T15:04:05"
  std::string cachedZone;  // "Z" or "+08:00"

  // Looks at `err` alone, so a redirected stdout does not matter. A forced value wins, and the
  // check must be rerun when `err` changes.
  void detectTerminal() {
    terminal = forceTerminal ? *forceTerminal : ::isatty(::fileno(err)) == 1;
  }
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = [] {
    auto* st = new State;
    st->detectTerminal();
    return st;
  }();
  return *s;
}
// Process start for the coloured form's seconds counter is taken when the program loads.
[[maybe_unused]] const bool g_touch = (state(), true);

// A lower number is more severe: an entry passes when its level is at or below this one.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
// Null means the system clock.
std::atomic<Clock::time_point (*)()> g_clock{nullptr};

struct LevelInfo {
  const char* upper;  // file template
  const char* lower;  // key=value form
  const char* term;   // coloured form
  int colour;
};

// The rows must follow the order of Level from kError on, since the distance to kError is the
// index; values outside are clamped to the nearest row.
const LevelInfo& infoOf(Level level) {
  static const LevelInfo kInfos[] = {
      {"ERROR", "error", "ERRO", 31},
      {"WARNING", "warning", "WARN", 33},
      {"INFO", "info", "INFO", 36},
      {"DEBUG", "debug", "DEBU", 37},
  };
  int i = static_cast<int>(level) - static_cast<int>(Level::kError);
  if (i < 0) i = 0;
  if (i > 3) i = 3;
  return kInfos[i];
}

// Digits come out lowest first and are copied back in reverse. Zeros fill up to `width`, the sign
// not counted: 7 with width 4 gives 0007, -7 gives -0007. Negating as unsigned keeps the smallest
// 64-bit value from overflowing.
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Appends RFC 3339 local time; with `nanos`, the fraction with trailing zeros dropped.
void appendTime(State& s, std::string& out, Clock::time_point t, bool nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a step down: -1.5 s splits into -1 and
  // -500000000, which becomes -2 and +500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  if (sec != s.cachedSec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    // The C library's fields as they are, leap seconds of a "right/" zone included.
    gotext::CivilTime c;
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    s.cachedDate.clear();
    gotext::AppendRFC3339Clock(s.cachedDate, c);
    // Whole minutes of the offset: "Z" whenever they are 0.
    s.cachedZone.clear();
    // Dividing first drops the seconds: an offset of 1172 becomes 1140, and -30 becomes 0.
    gotext::AppendRFC3339Zone(s.cachedZone, static_cast<std::int32_t>(tm.tm_gmtoff / 60 * 60));
    s.cachedSec = sec;
  }
  out.append(s.cachedDate);
  if (nanos) gotext::AppendNanoFraction(out, static_cast<std::int32_t>(frac));
  out.append(s.cachedZone);
}

void formatTemplate(State& s, std::string& out, Level level, const char* file, int line,
                    std::string_view msg, Clock::time_point now) {
  out.push_back('[');
  out.append(infoOf(level).upper);
  out.append("] ");
  appendTime(s, out, now, true);
  out.push_back(' ');
  if (s.reportCaller && file != nullptr) {
    out.append(" [");
    out.append(file);
    out.push_back(':');
    appendDigits(out, line, 0);
    out.push_back(']');
  }
  // ": " then the (always empty) attached fields, then one space before the message.
  out.append(":  ");
  out.append(msg);
  out.push_back('\n');
}

void formatColoured(State& s, std::string& out, Level level, std::string_view msg,
                    Clock::time_point now) {
  const LevelInfo& li = infoOf(level);
  out.append("\x1b[");
  appendDigits(out, li.colour, 0);
  out.push_back('m');
  out.append(li.term);
  out.append("\x1b[0m");
  if (s.form == Form::kTextWithTime) {
    out.push_back('[');
    // Seconds since `start`, padded to four digits: 7 seconds print as [0007].
    appendDigits(out, std::chrono::duration_cast<std::chrono::seconds>(now - s.start).count(), 4);
    out.push_back(']');
  }
  out.push_back(' ');
  // Only one newline is dropped, since the line adds its own.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out.append(msg);
  std::size_t chars = gotext::CountLeadBytes(msg);  // padding counts characters, not bytes
  // A message of 10 characters gets 34 spaces; one of 44 or more gets none.
  for (; chars < 44; ++chars) out.push_back(' ');
  out.append(" \n");
}

void formatText(State& s, std::string& out, Level level, std::string_view msg,
                Clock::time_point now) {
  if (s.form == Form::kTextWithTime) {
    std::string t;
    appendTime(s, t, now, false);
    out.append("time=");
    AppendValue(out, t);
    out.push_back(' ');
  }
  out.append("level=");
  out.append(infoOf(level).lower);
  if (!msg.empty()) {
    out.append(" msg=");
    AppendValue(out, msg);
  }
  out.push_back('\n');
}

// Flushes after each text so that it is not left in the stream's buffer if the process dies.
void writeConsole(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string lowerAscii(std::string_view in) {
  std::string s(in);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void Write(Level level, const char* file, int line, std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Clock::time_point now = testing::Now();
  std::string& out = s.line;
  out.clear();
  if (s.form == Form::kTemplate) {
    formatTemplate(s, out, level, file, line, message, now);
  } else if (s.terminal && !s.rotator) {
    formatColoured(s, out, level, message, now);
  } else {
    formatText(s, out, level, message, now);
  }
  if (!s.rotator) {
    writeConsole(s.err, out);
    return;
  }
  FileRotator::WriteResult r = s.rotator->Write(out);
  if (!r.err.ok()) {
    // The rotator failed, so the reason goes to the console; the entry itself is not retried.
    std::string report = "Failed to write to log, ";
    report.append(r.err.error().message).push_back('\n');
    writeConsole(s.err, report);
  }
}

// With a null rotator Init only sets the level, so a rotator installed earlier stays in use. Init
// runs before the lock is taken here, since it may lock the same mutex.
void InitDefaultLog() {
  Init(nullptr, "info");
  State& s = state();
  std::lock_guard lock(s.mu);
  s.form = Form::kTextNoTime;
  s.detectTerminal();
}

void Init(std::unique_ptr<FileRotator> rotator, std::string_view level) {
  State& s = state();
  if (rotator) {
    // The lock ends with this block, because the warnings below come back through Write, which
    // takes the same non-recursive mutex.
    std::lock_guard lock(s.mu);
    s.reportCaller = true;
    s.form = Form::kTemplate;
    s.rotator = std::move(rotator);
  }
  std::string lvl = lowerAscii(level);
  if (lvl == "info") {
    g_level.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
  } else if (lvl == "warn") {
    g_level.store(static_cast<int>(Level::kWarning), std::memory_order_relaxed);
  } else if (lvl == "debug") {
    g_level.store(static_cast<int>(Level::kDebug), std::memory_order_relaxed);
  } else {
    // Set before warning, so that the two warnings pass the level check whatever level was active.
    g_level.store(static_cast<int>(Level::kWarning), std::memory_order_relaxed);
    LOG_WARN("unknown log level: {}, use default level: warn", lvl);
    LOG_WARN("support level is [debug,info,warn]");
  }
}

// The text goes to `out` whatever the level; the log copy depends on info being enabled.
void WriteOutput(std::string_view text, const char* file, int line) {
  writeConsole(state().out, text);
  if (Enabled(Level::kInfo)) Write(Level::kInfo, file, line, text);
}

namespace testing {

// Passing null brings back the system clock.
void SetClock(Clock::time_point (*now)()) {
  g_clock.store(now);
}

Clock::time_point Now() {
  auto* fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : Clock::now();
}

void Reset(std::FILE* err, std::FILE* out, std::optional<bool> terminal, Clock::time_point start) {
  State& s = state();
  // Declared outside the locked block, so the old rotator closes its file after the mutex is
  // released.
  std::unique_ptr<FileRotator> old;
  {
    std::lock_guard lock(s.mu);
    s.form = Form::kTextWithTime;
    s.reportCaller = false;
    old = std::move(s.rotator);
    s.err = err;
    s.out = out;
    s.forceTerminal = terminal;
    s.detectTerminal();
    s.start = start;
    // Forces the next timestamp to convert afresh, for instance after a change of time zone.
    s.cachedSec = INT64_MIN;
  }
  g_level.store(static_cast<int>(Level::kInfo));
}

}  // namespace testing
}  // namespace logger
