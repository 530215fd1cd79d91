#include "velmora/values.h"
#include "base/quote.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include "velmora/auth.h"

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

// ---- time-zone database ----

std::string ZoneInfoDir() {
  const char* dir = std::getenv("ZONEINFO");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

bool SafeZoneName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '/' || name.find("..") != std::string::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
           c == '+';
  });
}

int64_t ReadBE(const std::string& s, size_t pos, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(s[pos + i]);
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Parses a TZif file: the 64-bit section when present, else the 32-bit one.
std::shared_ptr<const Location> ParseTzif(const std::string& name, const std::string& data) {
  auto parse = [&](size_t off, int tw, size_t* next) -> std::shared_ptr<const Location> {
    if (data.size() < off + 44 || data.compare(off, 4, "TZif") != 0) return nullptr;
    int64_t isut = ReadBE(data, off + 20, 4), isstd = ReadBE(data, off + 24, 4),
            leap = ReadBE(data, off + 28, 4), timecnt = ReadBE(data, off + 32, 4),
            typecnt = ReadBE(data, off + 36, 4), charcnt = ReadBE(data, off + 40, 4);
    if (isut < 0 || isstd < 0 || leap < 0 || timecnt < 0 || typecnt <= 0 || typecnt > 256 ||
        charcnt < 0)
      return nullptr;
    size_t p = off + 44;
    size_t need = timecnt * tw + timecnt + typecnt * 6 + charcnt + leap * (tw + 4) + isstd + isut;
    if (data.size() < p + need) return nullptr;
    *next = p + need;
    std::vector<Location::Transition> tr(timecnt);
    for (int64_t i = 0; i < timecnt; ++i) tr[i].at = ReadBE(data, p + i * tw, tw);
    p += timecnt * tw;
    for (int64_t i = 0; i < timecnt; ++i) {
      tr[i].zone = static_cast<uint8_t>(data[p + i]);
      if (tr[i].zone >= typecnt) return nullptr;
    }
    p += timecnt;
    std::vector<Location::Zone> zones(typecnt);
    size_t chars = p + typecnt * 6;
    for (int64_t i = 0; i < typecnt; ++i) {
      zones[i].offset = static_cast<int32_t>(ReadBE(data, p + i * 6, 4));
      size_t idx = static_cast<uint8_t>(data[p + i * 6 + 5]);
      if (idx < static_cast<size_t>(charcnt)) {
        size_t end = data.find('\0', chars + idx);
        if (end == std::string::npos || end > chars + charcnt) end = chars + charcnt;
        zones[i].abbrev = data.substr(chars + idx, end - chars - idx);
      }
    }
    return std::make_shared<const Location>(name, std::move(zones), std::move(tr));
  };
  size_t next = 0;
  auto v1 = parse(0, 4, &next);
  if (!v1) return nullptr;
  if (data.size() > 4 && data[4] >= '2') {
    size_t unused = 0;
    if (auto v2 = parse(next, 8, &unused)) return v2;
  }
  return v1;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

base::Error PqError(std::string text) {
  return base::Error("pq: " + std::move(text));
}

// Go's strconv.ParseInt(s, 10, 64) with its error text.
base::Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](const char* why) {
    return PqError("strconv.ParseInt: parsing " + GoQuote(s) + ": " + why);
  };
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return fail("invalid syntax");
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Go's strconv.ParseFloat(s, 64) for decimal input: 0 ok, 1 syntax error, 2 out of range.
int ParseFloatGo(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return 0;
  }
  if (EqualFold(body, "nan") && s.size() == body.size()) {
    *out = std::nan("");
    return 0;
  }
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return 1;
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return 1;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched; tell overflow from underflow by the exponent sign.
    auto e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    if (tiny) {
      *out = neg ? -0.0 : 0.0;
      return 0;
    }
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return 2;
  }
  if (ec != std::errc()) return 1;
  *out = neg ? -v : v;
  return 0;
}

namespace {

base::Result<Value> ParseFloatValue(std::string_view s, bool single) {
  double v = 0;
  int rc = ParseFloatGo(s, &v);
  if (rc != 0) {
    return PqError("strconv.ParseFloat: parsing " + GoQuote(s) + ": " +
                   (rc == 1 ? "invalid syntax" : "value out of range"));
  }
  if (single && std::isfinite(v)) {
    float f = static_cast<float>(v);
    if (std::isinf(f)) {
      return PqError("strconv.ParseFloat: parsing " + GoQuote(s) + ": value out of range");
    }
    v = f;
  }
  return Value(v);
}

base::Result<Value> ParseBytea(std::string_view s) {
  std::string out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    if (!auth::HexDecode(s.substr(2), &out)) return PqError("invalid bytea hexadecimal form");
    return Value(Bytes{std::move(out)});
  }
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 4;
      continue;
    }
    return PqError("invalid bytea sequence " +
                   GoQuote(s.substr(i, std::min<size_t>(4, s.size() - i))));
  }
  return Value(Bytes{std::move(out)});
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
    return PqError("expected '" + std::string(1, c) + "' at position " + std::to_string(pos) +
                   "; got " + got);
  }
  base::Result<int> Digits2() {
    if (pos + 2 <= s.size() && IsDigit(s[pos]) && IsDigit(s[pos + 1])) {
      int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
      pos += 2;
      return v;
    }
    return PqError("expected two digits at position " + std::to_string(pos) + " in " + GoQuote(s));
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

base::Result<Value> ParseTimeOfDay(std::string_view s, bool with_zone) {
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
  if (t.more()) return PqError("expected end of input, got " + std::string(s.substr(t.pos)));
  if (h > 24 || m > 59 || sec > 60) return PqError("time of day out of range: " + GoQuote(s));
  Time out;
  // A time of day is a point on day 1 of year 0, as the server's clock reads it.
  out.unix_sec = DaysFromCivil(0, 1, 1) * kSecPerDay + h * 3600 + m * 60 + sec - offset;
  out.nsec = ns;
  out.offset = offset;
  return Value(std::move(out));
}

}  // namespace

// ---- Location ----

std::shared_ptr<const Location> Location::Load(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Location>> cache;
  if (name == "UTC") {
    static const auto utc = std::make_shared<const Location>("UTC", std::vector<Zone>{{0, "UTC"}},
                                                             std::vector<Transition>{});
    return utc;
  }
  if (!SafeZoneName(name)) return nullptr;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::shared_ptr<const Location> loc;
  std::ifstream in(ZoneInfoDir() + "/" + name, std::ios::binary);
  if (in) {
    std::string data;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      data.append(buf, in.gcount());
      if (data.size() > (1 << 20)) break;
    }
    loc = ParseTzif(name, data);
  }
  if (cache.size() < 64) cache.emplace(name, loc);
  return loc;
}

void Location::Lookup(int64_t unix_sec, int32_t* offset, std::string* abbrev) const {
  const Zone* z = &zones_[0];
  if (!transitions_.empty() && unix_sec >= transitions_.front().at) {
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_sec,
                               [](int64_t t, const Transition& tr) { return t < tr.at; });
    z = &zones_[std::prev(it)->zone];
  }
  *offset = z->offset;
  *abbrev = z->abbrev;
}

// ---- Time ----

void Time::Civil(int64_t* year, int* month, int* day, int* hour, int* min, int* sec) const {
  int64_t local = unix_sec + offset;
  int64_t days = FloorDiv(local, kSecPerDay);
  int64_t rem = local - days * kSecPerDay;
  CivilFromDays(days, year, month, day);
  *hour = static_cast<int>(rem / 3600);
  *min = static_cast<int>(rem / 60 % 60);
  *sec = static_cast<int>(rem % 60);
}

std::string Time::RFC3339Nano() const {
  int64_t y;
  int mo, d, h, mi, s;
  Civil(&y, &mo, &d, &h, &mi, &s);
  std::string out;
  out.reserve(36);
  AppendPadded(&out, y, 4);
  out.push_back('-');
  AppendPadded(&out, mo, 2);
  out.push_back('-');
  AppendPadded(&out, d, 2);
  out.push_back('T');
  AppendPadded(&out, h, 2);
  out.push_back(':');
  AppendPadded(&out, mi, 2);
  out.push_back(':');
  AppendPadded(&out, s, 2);
  out += Fraction(nsec);
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int32_t m = offset / 60;
    out.push_back(m < 0 ? '-' : '+');
    if (m < 0) m = -m;
    AppendPadded(&out, m / 60, 2);
    out.push_back(':');
    AppendPadded(&out, m % 60, 2);
  }
  return out;
}

std::string Time::String() const {
  int64_t y;
  int mo, d, h, mi, s;
  Civil(&y, &mo, &d, &h, &mi, &s);
  std::string out;
  AppendPadded(&out, y, 4);
  out.push_back('-');
  AppendPadded(&out, mo, 2);
  out.push_back('-');
  AppendPadded(&out, d, 2);
  out.push_back(' ');
  AppendPadded(&out, h, 2);
  out.push_back(':');
  AppendPadded(&out, mi, 2);
  out.push_back(':');
  AppendPadded(&out, s, 2);
  out += Fraction(nsec);
  out.push_back(' ');
  int32_t m = offset / 60;
  std::string num(1, m < 0 ? '-' : '+');
  if (m < 0) m = -m;
  AppendPadded(&num, m / 60, 2);
  AppendPadded(&num, m % 60, 2);
  out += num;
  out.push_back(' ');
  out += zone.empty() ? num : zone;
  return out;
}

base::Result<Time> ParseTimestamp(std::string_view s, const Location* server_zone) {
  TimeText t{s};
  size_t dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 12) {
    return PqError("expected '-' after the year in " + GoQuote(s));
  }
  int64_t year = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (!IsDigit(s[i])) return PqError("invalid year in " + GoQuote(s));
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
  if (t.more()) return PqError("expected end of input, got " + std::string(s.substr(t.pos)));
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

base::Result<Value> DecodeValue(std::string_view raw, uint32_t type_oid, int16_t format,
                                const Location* server_zone) {
  if (format == 1) {
    switch (type_oid) {
      case oid::kBytea:
        return Value(Bytes{std::string(raw)});
      case oid::kInt8:
      case oid::kInt4:
      case oid::kInt2: {
        size_t want = type_oid == oid::kInt8 ? 8 : type_oid == oid::kInt4 ? 4 : 2;
        if (raw.size() != want) {
          return PqError("unable to decode binary integer of type " + std::to_string(type_oid) +
                         "; bad length: " + std::to_string(raw.size()));
        }
        uint64_t u = 0;
        for (char c : raw) u = u << 8 | static_cast<uint8_t>(c);
        int64_t v = want == 8   ? static_cast<int64_t>(u)
                    : want == 4 ? static_cast<int32_t>(static_cast<uint32_t>(u))
                                : static_cast<int16_t>(static_cast<uint16_t>(u));
        return Value(v);
      }
      case oid::kUuid: {
        if (raw.size() != 16) {
          return PqError("unable to decode uuid; bad length: " + std::to_string(raw.size()));
        }
        std::string hex = auth::HexLower(raw);
        std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                          "-" + hex.substr(16, 4) + "-" + hex.substr(20);
        return Value(Bytes{std::move(out)});
      }
      case oid::kLargeObject: {
        std::string out;
        if (!auth::HexDecode(raw, &out)) return PqError("invalid hexadecimal in value");
        return Value(Bytes{std::move(out)});
      }
      default:
        return PqError("don't know how to decode binary parameter of type " +
                       std::to_string(type_oid));
    }
  }
  if (format != 0) return PqError("unknown format code " + std::to_string(format));
  switch (type_oid) {
    case oid::kBool:
      return Value(!raw.empty() && (raw[0] == 't' || raw[0] == '1'));
    case oid::kBytea:
      return ParseBytea(raw);
    case oid::kChar:
    case oid::kText:
    case oid::kVarchar:
      return Value(std::string(raw));
    case oid::kInt8:
    case oid::kInt4:
    case oid::kInt2: {
      auto v = ParseInt64(raw);
      if (!v.ok()) return v.error();
      return Value(*v);
    }
    case oid::kLargeObject: {
      std::string out;
      if (!auth::HexDecode(raw, &out)) return PqError("invalid hexadecimal in value");
      return Value(Bytes{std::move(out)});
    }
    case oid::kFloat4:
    case oid::kFloat8:
      return ParseFloatValue(raw, type_oid == oid::kFloat4);
    case oid::kDate:
    case oid::kTimestamp:
    case oid::kTimestamptz: {
      if (raw == "infinity" || raw == "-infinity") return Value(Bytes{std::string(raw)});
      auto t = ParseTimestamp(raw, type_oid == oid::kTimestamptz ? server_zone : nullptr);
      if (!t.ok()) return t.error();
      return Value(std::move(*t));
    }
    case oid::kTime:
      return ParseTimeOfDay(raw, false);
    case oid::kTimetz:
      return ParseTimeOfDay(raw, true);
    default:
      return Value(Bytes{std::string(raw)});
  }
}

// ---- Go-style texts ----

namespace {

bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || (r >= 0x200b && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) ||
      (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
      (r >= 0xe000 && r <= 0xf8ff))
    return false;
  return true;
}

void AppendEscapedRune(std::string* out, uint32_t r, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
  }
  auto hex = [&](const char* prefix, int digits) {
    *out += prefix;
    for (int k = digits - 1; k >= 0; --k) out->push_back(kHex[(r >> (4 * k)) & 15]);
  };
  if (r < 0x20 || r == 0x7f) {
    hex("\\x", 2);
  } else if (r < 0x10000) {
    hex("\\u", 4);
  } else {
    hex("\\U", 8);
  }
}

void AppendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace

std::string GoQuote(std::string_view s) {
  return base::Quote(s);
}

std::string GoQuoteByte(char c) {
  // A byte is quoted as the rune of the same number, like Go's %q of a byte.
  uint32_t r = static_cast<uint8_t>(c);
  std::string out = "'";
  if (IsPrintRune(r) && r != '\'' && r != '\\') {
    AppendRune(&out, r);
  } else {
    AppendEscapedRune(&out, r, '\'');
  }
  out.push_back('\'');
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e±XX: split into digits and exponent.
  bool neg = sci[0] == '-';
  size_t e = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

}  // namespace velmora
