#include "velmora/timestamp.h"

#include "velmora/ascii.h"
#include "velmora/errors.h"
#include "velmora/go_text.h"

namespace velmora {

namespace {

constexpr int64_t kSecPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date; any month and day overflow carries over.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Normalise the month into 1..12 first, carrying whole years.
  int64_t m0 = m - 1;
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m = m0 - 12 * (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) + 1;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void AppendPadded(std::string* out, int64_t v, int width) {
  if (v < 0) {
    out->push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

std::string Fraction(int32_t nsec) {
  if (nsec == 0) return {};
  std::string f = std::to_string(nsec);
  f.insert(0, 9 - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// A cursor for the fixed-layout date and time texts.
struct TimeText {
  std::string_view s;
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
    std::string got = pos < s.size() ? GoQuoteByte(s[pos]) : "end of input";
    return Pq("expected '" + std::string(1, c) + "' at position " + std::to_string(pos) + "; got " +
              got);
  }
  base::Result<int> Digits2() {
    if (pos + 2 <= s.size() && IsDigit(s[pos]) && IsDigit(s[pos + 1])) {
      int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
      pos += 2;
      return v;
    }
    return Pq("expected two digits at position " + std::to_string(pos) + " in " + GoQuote(s));
  }
};

// Optional "." and fraction digits, scaled to nanoseconds.
int32_t ReadFraction(TimeText* t) {
  if (!(t->pos + 1 < t->s.size() && t->s[t->pos] == '.' && IsDigit(t->s[t->pos + 1]))) return 0;
  ++t->pos;
  int32_t ns = 0;
  int n = 0;
  while (t->more() && IsDigit(t->s[t->pos])) {
    if (n < 9) {
      ns = ns * 10 + (t->s[t->pos] - '0');
      ++n;
    }
    ++t->pos;
  }
  for (; n < 9; ++n) ns *= 10;
  return ns;
}

// Optional zone: "Z", or a sign, two-digit hours, optional ":" minutes and ":" seconds.
base::Result<bool> ReadZone(TimeText* t, int32_t* offset) {
  if (t->Take('Z')) {
    *offset = 0;
    return true;
  }
  if (!t->more() || (t->s[t->pos] != '+' && t->s[t->pos] != '-')) return false;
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
  if (with_zone) {
    auto z = ReadZone(&t, &offset);
    if (!z.ok()) return z.error();
  }
  if (t.more()) return Pq("expected end of input, got " + std::string(s.substr(t.pos)));
  if (h > 24 || m > 59 || sec > 60) return Pq("time of day out of range: " + GoQuote(s));
  Time out;
  // A time of day is a point on day 1 of year 0, as the server's clock reads it.
  out.unix_sec = DaysFromCivil(0, 1, 1) * kSecPerDay + h * 3600 + m * 60 + sec - offset;
  out.nsec = ns;
  out.offset = offset;
  return out;
}

void Time::Civil(int64_t* year, int* month, int* day, int* hour, int* min, int* sec) const {
  int64_t local = unix_sec + offset;
  int64_t days = FloorDiv(local, kSecPerDay);
  int64_t rem = local - days * kSecPerDay;
  CivilFromDays(days, year, month, day);
  *hour = static_cast<int>(rem / 3600);
  *min = static_cast<int>(rem / 60 % 60);
  *sec = static_cast<int>(rem % 60);
}

namespace {

// "yyyy-mm-dd<sep>hh:mm:ss" and the fraction without trailing zeros, in the time's own zone.
std::string DateAndClock(const Time& t, char sep) {
  int64_t y;
  int mo, d, h, mi, s;
  t.Civil(&y, &mo, &d, &h, &mi, &s);
  std::string out;
  AppendPadded(&out, y, 4);
  out.push_back('-');
  AppendPadded(&out, mo, 2);
  out.push_back('-');
  AppendPadded(&out, d, 2);
  out.push_back(sep);
  AppendPadded(&out, h, 2);
  out.push_back(':');
  AppendPadded(&out, mi, 2);
  out.push_back(':');
  AppendPadded(&out, s, 2);
  out += Fraction(t.nsec);
  return out;
}

// The offset as a sign, two-digit hours, `sep` and two-digit minutes.
std::string OffsetText(int32_t offset, std::string_view sep) {
  int32_t m = offset / 60;
  std::string out(1, m < 0 ? '-' : '+');
  if (m < 0) m = -m;
  AppendPadded(&out, m / 60, 2);
  out += sep;
  AppendPadded(&out, m % 60, 2);
  return out;
}

}  // namespace

std::string Time::RFC3339Nano() const {
  return DateAndClock(*this, 'T') + (offset == 0 ? "Z" : OffsetText(offset, ":"));
}

std::string Time::String() const {
  std::string num = OffsetText(offset, "");
  return DateAndClock(*this, ' ') + " " + num + " " + (zone.empty() ? num : zone);
}

base::Result<Time> ParseTimestamp(std::string_view s, const Location* server_zone) {
  TimeText t{s};
  size_t dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 12) {
    return Pq("expected '-' after the year in " + GoQuote(s));
  }
  int64_t year = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (!IsDigit(s[i])) return Pq("invalid year in " + GoQuote(s));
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
    year = 1 - year;
    t.pos = s.size();
  }
  if (t.more()) return Pq("expected end of input, got " + std::string(s.substr(t.pos)));
  Time out;
  out.unix_sec =
      DaysFromCivil(year, *month, *day) * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  out.nsec = ns;
  out.offset = offset;
  if (server_zone != nullptr) {
    int32_t zone_offset;
    std::string abbrev;
    server_zone->Lookup(out.unix_sec, &zone_offset, &abbrev);
    if (zone_offset == offset) out.zone = std::move(abbrev);
  }
  return out;
}

}  // namespace velmora
