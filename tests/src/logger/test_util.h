// Shared pieces of the logger tests: captured streams, a settable clock, a fixed time zone.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/logger_testing.h"

namespace logger_test {

using Clock = std::chrono::system_clock;

// A console stand-in whose whole content can be read back.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() const { return f_; }
  std::string Text() const {
    // Flushing first makes the position cover all that was written; that position is then the size
    // to read. This relies on the stream standing at its end, which the seek below restores.
    std::fflush(f_);
    long end = std::ftell(f_);
    std::string s(static_cast<std::size_t>(end), '\0');
    std::rewind(f_);
    std::size_t n = std::fread(s.data(), 1, s.size(), f_);
    s.resize(n);
    // Moves back to the end so that later output is appended; C also requires a reposition between
    // reading and writing a stream.
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* f_;
};

// Nanoseconds since the epoch. Being inline, it is one variable for the whole program, and its
// value outlives a test until SetFakeTime replaces it.
inline std::atomic<long long> g_fake_ns{0};
inline Clock::time_point FakeNow() {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(g_fake_ns.load())));
}
inline void SetFakeTime(Clock::time_point t) {
  g_fake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline void Advance(std::chrono::nanoseconds d) {
  g_fake_ns += d.count();
}

// The instant of a UTC calendar time plus `nanos`.
inline Clock::time_point Utc(int y, int mo, int d, int h, int mi, int s, long nanos = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so SetTimeZone can't shift the result.
  return Clock::from_time_t(timegm(&tm)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

inline void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

inline std::string Slurp(const std::string& path) {
  // A file that can't be opened gives an empty string, just like an empty file; use Exists to tell
  // them apart.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Newlines are removed and a final one adds no entry: "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));  // an unterminated tail shows up as its own entry
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace logger_test
