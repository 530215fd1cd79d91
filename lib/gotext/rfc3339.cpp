/*
 * Turns RFC 3339 text into Unix seconds plus nanoseconds and back. Parsing moves a view along the
 * text one element at a time, so a failing step can quote what is left, and the date becomes
 * seconds only after the whole text has been consumed. Writing goes the other way: the offset is
 * added to the seconds before they are split into calendar fields, then the fraction and the zone
 * follow.
 */
#include "gotext/rfc3339.h"

#include "gotext/calendar.h"
#include "gotext/quote.h"

namespace gotext {
namespace {

// Used in error texts only; the parser does not read it, so changing it would not change what is
// accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

base::Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return base::Error("parsing time " + QuoteControls(text) + " as " + QuoteControls(kLayout) +
                     ": cannot parse " + QuoteControls(rest) + " as " + QuoteControls(elem));
}

base::Error OutOfRange(std::string_view text, std::string_view what) {
  return base::Error("parsing time " + QuoteControls(text) + ": " + std::string(what) +
                     " out of range");
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `n` digits from the front of `s`.
bool TakeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  // Collected apart from `out`, and `s` is cut only at the end: a failure leaves both untouched,
  // so the caller's error quotes the text from the element that failed.
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!Digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool TakeLiteral(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Longer numbers are kept whole: width 4 gives "0007" for 7, "-0007" for -7 and "12345" for 12345.
void AppendPadded(std::string* out, int64_t v, int width) {
  if (v < 0) {
    out->push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

void AppendClock(std::string& out, const CivilTime& c, char sep) {
  AppendPadded(&out, c.year, 4);
  out.push_back('-');
  AppendPadded(&out, c.month, 2);
  out.push_back('-');
  AppendPadded(&out, c.day, 2);
  out.push_back(sep);
  AppendPadded(&out, c.hour, 2);
  out.push_back(':');
  AppendPadded(&out, c.minute, 2);
  out.push_back(':');
  AppendPadded(&out, c.second, 2);
}

// "yyyy-mm-dd<sep>hh:mm:ss" and the fraction without trailing zeros, at `offset`.
std::string DateAndClock(Instant t, int32_t offset, char sep) {
  std::string out;
  AppendClock(out, CivilFromSeconds(t.seconds + offset), sep);
  AppendNanoFraction(out, t.nanoseconds);
  return out;
}

// The offset as a sign, two-digit hours, `sep` and two-digit minutes.
std::string OffsetText(int32_t offset, std::string_view sep) {
  // Seconds are cut towards zero and the sign comes from the minutes: -12600 gives -210 and, with
  // a colon, "-03:30", while -30 gives 0 and "+00:00".
  int32_t m = offset / 60;
  std::string out(1, m < 0 ? '-' : '+');
  if (m < 0) m = -m;
  AppendPadded(&out, m / 60, 2);
  out += sep;
  AppendPadded(&out, m % 60, 2);
  return out;
}

}  // namespace

base::Result<Instant> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (!TakeDigits(s, 4, year)) return CannotParse(text, s, "2006");
  if (!TakeLiteral(s, '-')) return CannotParse(text, s, "-");
  if (!TakeDigits(s, 2, month)) return CannotParse(text, s, "01");
  if (month < 1 || month > 12) return OutOfRange(text, "month");
  if (!TakeLiteral(s, '-')) return CannotParse(text, s, "-");
  if (!TakeDigits(s, 2, day)) return CannotParse(text, s, "02");
  if (!TakeLiteral(s, 'T')) return CannotParse(text, s, "T");
  if (!TakeDigits(s, 2, hour)) return CannotParse(text, s, "15");
  if (hour > 23) return OutOfRange(text, "hour");
  if (!TakeLiteral(s, ':')) return CannotParse(text, s, ":");
  if (!TakeDigits(s, 2, minute)) return CannotParse(text, s, "04");
  if (minute > 59) return OutOfRange(text, "minute");
  if (!TakeLiteral(s, ':')) return CannotParse(text, s, ":");
  if (!TakeDigits(s, 2, second)) return CannotParse(text, s, "05");
  if (second > 59) return OutOfRange(text, "second");

  int32_t nanos = 0;
  // A dot with no digit after it stays in `s`, and the zone check below then reports it.
  if (s.size() >= 2 && s[0] == '.' && Digit(s[1])) {
    s.remove_prefix(1);
    // What the next digit is worth: ".05" adds 0 and then 5 * 10000000, which is 50000000 ns.
    // After the ninth digit this is 0.
    int32_t scale = 100000000;
    while (!s.empty() && Digit(s.front())) {
      // Digits beyond the ninth are below a nanosecond and are dropped.
      nanos += (s.front() - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }

  int64_t offset = 0;
  if (!s.empty() && s.front() == 'Z') {
    s.remove_prefix(1);
  } else {
    // Kept because `s` moves on while the offset is read; the error shows the zone from its sign.
    std::string_view zone = s;
    int oh, om;
    bool neg = !s.empty() && s.front() == '-';
    if (s.empty() || (s.front() != '+' && s.front() != '-'))
      return CannotParse(text, zone, "Z07:00");
    s.remove_prefix(1);
    if (!TakeDigits(s, 2, oh) || !TakeLiteral(s, ':') || !TakeDigits(s, 2, om)) {
      return CannotParse(text, zone, "Z07:00");
    }
    if (oh > 23 || om > 59) return OutOfRange(text, "time zone offset");
    offset = (neg ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (!s.empty()) {
    return base::Error("parsing time " + QuoteControls(text) + " as " + QuoteControls(kLayout) +
                       ": extra text: " + QuoteControls(s));
  }
  // Checked last because the limit depends on month and year: day 29 fits February 2024 but not
  // February 2023. A syntax error further on is therefore reported before a bad day.
  if (day < 1 || day > DaysIn(month, year)) return OutOfRange(text, "day");

  Instant t;
  // The text gives local time, so an offset east of UTC is taken off: 1970-01-01T02:00:00+02:00 is
  // 7200 - 7200 = 0.
  t.seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanoseconds = nanos;
  return t;
}

void AppendRFC3339Clock(std::string& out, const CivilTime& c) {
  AppendClock(out, c, 'T');
}

void AppendNanoFraction(std::string& out, int32_t nanoseconds) {
  // Zero has to leave here: the loop below would strip all its digits and then call back() on an
  // empty string.
  if (nanoseconds == 0) return;
  std::string f = std::to_string(nanoseconds);
  // Leading zeros restore the place value: 5000000 becomes "005000000" and ends as ".005". More
  // than nine digits would make the count wrap around.
  f.insert(0, 9 - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

void AppendRFC3339Zone(std::string& out, int32_t offset) {
  out += offset == 0 ? "Z" : OffsetText(offset, ":");
}

std::string FormatRFC3339Nano(Instant t, int32_t offset) {
  std::string out = DateAndClock(t, offset, 'T');
  AppendRFC3339Zone(out, offset);
  return out;
}

std::string FormatDefault(Instant t, int32_t offset, std::string_view zone) {
  std::string num = OffsetText(offset, "");
  return DateAndClock(t, offset, ' ') + " " + num + " " + (zone.empty() ? num : std::string(zone));
}

}  // namespace gotext
