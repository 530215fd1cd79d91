/*
 * Reads the server's date and time texts into a Time and converts a Time back to civil fields and
 * text. Both parsers move one TimeText cursor from left to right through the helpers, which
 * advance it past what they accept, and then require that nothing is left over. The clock fields
 * are taken as local to the zone in the text, so the offset is subtracted to get `unix_sec` and
 * added again when the time is shown.
 */
#include "velmora/timestamp.h"

#include "gotext/calendar.h"
#include "gotext/quote.h"
#include "velmora/ascii.h"
#include "velmora/errors.h"

namespace velmora {

namespace {

constexpr int64_t kSecPerDay = 86400;

// A cursor for the fixed-layout date and time texts.
struct TimeText {
  std::string_view s;
  // Never exceeds s.size(), since it moves only over characters that were checked to exist;
  // `s.substr(pos)` relies on this. Error messages give it as a zero-based position.
  size_t pos = 0;
  bool more() const { return pos < s.size(); }
  bool Take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  base::Status Expect(char c) {
    if (Take(c)) return {};
    std::string got = pos < s.size() ? gotext::QuoteByte(s[pos]) : "end of input";
    return Pq("expected '" + std::string(1, c) + "' at position " + std::to_string(pos) + "; got " +
              got);
  }
  base::Result<int> Digits2() {
    if (pos + 2 <= s.size() && IsDigit(s[pos]) && IsDigit(s[pos + 1])) {
      int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
      pos += 2;
      return v;
    }
    return Pq("expected two digits at position " + std::to_string(pos) + " in " + gotext::Quote(s));
  }
};

// Optional "." and fraction digits, scaled to nanoseconds.
int32_t ReadFraction(TimeText* t) {
  // A "." without a digit after it is not consumed, so the caller's check for the end of input
  // rejects it.
  if (!(t->pos + 1 < t->s.size() && t->s[t->pos] == '.' && IsDigit(t->s[t->pos + 1]))) return 0;
  ++t->pos;
  int32_t ns = 0;
  int n = 0;
  while (t->more() && IsDigit(t->s[t->pos])) {
    // Digits after the ninth are consumed but dropped, without rounding. The largest result,
    // 999999999, fits in an int32.
    if (n < 9) {
      ns = ns * 10 + (t->s[t->pos] - '0');
      ++n;
    }
    ++t->pos;
  }
  // Scales up short fractions: ".25" gives 25 with n = 2, and seven more steps make it 250000000.
  for (; n < 9; ++n) ns *= 10;
  return ns;
}

// Optional zone: "Z", or a sign, two-digit hours, optional ":" minutes and ":" seconds.
base::Result<bool> ReadZone(TimeText* t, int32_t* offset) {
  if (t->Take('Z')) {
    *offset = 0;
    return true;
  }
  // False means that no zone is present. `offset` is then left as it was, so callers set it to 0
  // beforehand.
  if (!t->more() || (t->s[t->pos] != '+' && t->s[t->pos] != '-')) return false;
  // The sign applies to the whole offset, not just the hours: "-03:30" is -(3 * 3600 + 30 * 60) =
  // -12600.
  int sign = t->s[t->pos] == '-' ? -1 : 1;
  ++t->pos;
  auto h = t->Digits2();
  if (!h.ok()) return h.error();
  int m = 0, sec = 0;
  if (t->Take(':')) {
    auto mm = t->Digits2();
    if (!mm.ok()) return mm.error();
    m = *mm;
    if (t->Take(':')) {
      auto ss = t->Digits2();
      if (!ss.ok()) return ss.error();
      sec = *ss;
    }
  }
  *offset = sign * (*h * 3600 + m * 60 + sec);
  return true;
}

// "hh:mm:ss" with an optional fraction: the clock part of times and timestamps.
struct Clock {
  int hour = 0, minute = 0, second = 0;
  int32_t ns = 0;
};
// Checks the layout only, not the ranges, and leaves the cursor right behind the fraction, where a
// zone may follow.
base::Result<Clock> ReadClock(TimeText* t) {
  Clock c;
  auto h = t->Digits2();
  if (!h.ok()) return h.error();
  if (auto st = t->Expect(':'); !st.ok()) return st.error();
  auto m = t->Digits2();
  if (!m.ok()) return m.error();
  if (auto st = t->Expect(':'); !st.ok()) return st.error();
  auto sec = t->Digits2();
  if (!sec.ok()) return sec.error();
  c.hour = *h;
  c.minute = *m;
  c.second = *sec;
  c.ns = ReadFraction(t);
  return c;
}

}  // namespace

base::Result<Time> ParseTimeOfDay(std::string_view s, bool with_zone) {
  TimeText t{s};
  auto clock = ReadClock(&t);
  if (!clock.ok()) return clock.error();
  const int h = clock->hour, m = clock->minute, sec = clock->second;
  const int32_t ns = clock->ns;
  int32_t offset = 0;
  // Without `with_zone`, a zone in the text stays unread and fails the next check.
  if (with_zone) {
    auto z = ReadZone(&t, &offset);
    if (!z.ok()) return z.error();
  }
  if (t.more()) return Pq("expected end of input, got " + std::string(s.substr(t.pos)));
  // Hour 24 and second 60 are let through: "24:00:00" becomes midnight at the start of day 2.
  if (h > 24 || m > 59 || sec > 60) return Pq("time of day out of range: " + gotext::Quote(s));
  Time out;
  // A time of day is a point on day 1 of year 0, as the server's clock reads it.
  out.unix_sec = gotext::DaysFromCivil(0, 1, 1) * kSecPerDay + h * 3600 + m * 60 + sec - offset;
  out.nsec = ns;
  out.offset = offset;
  return out;
}

void Time::Civil(int64_t* year, int* month, int* day, int* hour, int* min, int* sec) const {
  // With the offset added, the UTC formula yields local fields: "00:30:00+01" has a `unix_sec` on
  // the previous day but gives hour 0, minute 30 of day 1 again.
  const gotext::CivilTime c = gotext::CivilFromSeconds(unix_sec + offset);
  *year = c.year;
  *month = c.month;
  *day = c.day;
  *hour = c.hour;
  *min = c.minute;
  *sec = c.second;
}

gotext::Instant Time::Instant() const {
  return gotext::Instant{unix_sec, nsec};
}

std::string Time::RFC3339Nano() const {
  return gotext::FormatRFC3339Nano(Instant(), offset);
}

std::string Time::String() const {
  return gotext::FormatDefault(Instant(), offset, zone);
}

base::Result<Time> ParseTimestamp(std::string_view s, const Location* server_zone) {
  TimeText t{s};
  size_t dash = s.find('-');
  // The index of the dash is also the number of year digits, so the year has 1 to 12 of them and a
  // leading minus is refused.
  if (dash == 0 || dash == std::string_view::npos || dash > 12) {
    return Pq("expected '-' after the year in " + gotext::Quote(s));
  }
  int64_t year = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (!IsDigit(s[i])) return Pq("invalid year in " + gotext::Quote(s));
    year = year * 10 + (s[i] - '0');
  }
  t.pos = dash + 1;
  auto month = t.Digits2();
  if (!month.ok()) return month.error();
  if (auto st = t.Expect('-'); !st.ok()) return st.error();
  auto day = t.Digits2();
  if (!day.ok()) return day.error();
  int hour = 0, minute = 0, second = 0;
  int32_t ns = 0;
  // The clock is optional. The digit test keeps the space of a " BC" suffix from being taken for
  // the start of a clock.
  if (t.more() && t.s[t.pos] == ' ' && t.pos + 1 < s.size() && IsDigit(s[t.pos + 1])) {
    ++t.pos;
    auto clock = ReadClock(&t);
    if (!clock.ok()) return clock.error();
    hour = clock->hour;
    minute = clock->minute;
    second = clock->second;
    ns = clock->ns;
  }
  int32_t offset = 0;
  auto zone = ReadZone(&t, &offset);
  if (!zone.ok()) return zone.error();
  if (s.substr(t.pos) == " BC") {
    // Counts years with a year 0, as the calendar functions do for ParseTimeOfDay: 1 BC is year 0
    // and 44 BC is year -43.
    year = 1 - year;
    t.pos = s.size();
  }
  if (t.more()) return Pq("expected end of input, got " + std::string(s.substr(t.pos)));
  Time out;
  // "1970-01-02 01:00:00+01" gives 86400 + 3600 - 3600 = 86400.
  out.unix_sec = gotext::DaysFromCivil(year, *month, *day) * kSecPerDay + hour * 3600 +
                 minute * 60 + second - offset;
  out.nsec = ns;
  out.offset = offset;
  if (server_zone != nullptr) {
    int32_t zone_offset;
    std::string abbrev;
    // Looked up at the instant itself, because a zone's offset may change over the year. If it
    // differs from the offset in the text, the text's offset stays and `zone` remains empty.
    server_zone->Lookup(out.unix_sec, &zone_offset, &abbrev);
    if (zone_offset == offset) out.zone = std::move(abbrev);
  }
  return out;
}

}  // namespace velmora
