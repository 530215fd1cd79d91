/*
 * Turns the RFC 3339 text of a timestamp column into whole seconds since 1970 in UTC plus
 * nanoseconds. The parser walks a shrinking view of the text: small helpers take digits or a
 * literal off its front and leave it alone on failure, so what remains is the piece an error can
 * quote. Once the text is used up, the date becomes a day count and the zone offset is taken off.
 * The column reader above it turns a refusal into a debug line, and its caller sees just an
 * unchanged target.
 */
#include "collector/time_field.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace collector {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Double-quoted with backslash escapes, so odd bytes in a column stay readable in the log.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, compare above 0x20 and pass
  // through; as negative signed values they would be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

base::Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return base::Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text),
                                 Quote(kLayout), Quote(rest), Quote(elem)));
}

base::Error OutOfRange(std::string_view text, std::string_view what) {
  return base::Error(fmt::format("parsing time {}: {} out of range", Quote(text), what));
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `n` digits from the front of `s`.
bool TakeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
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

bool IsLeap(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 becomes year 369 of era 4, day 306, so doe is 135080 and 584388 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

base::Result<model::Instant> ParseRFC3339(std::string_view text) {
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
  // A dot with no digit after it stays in place and is then refused as a bad zone. Each digit
  // weighs a tenth of the one before: ".25" gives 200000000 + 50000000.
  if (s.size() >= 2 && s[0] == '.' && Digit(s[1])) {
    s.remove_prefix(1);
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
    // Kept from before the sign, since part of the offset may already be taken off s when it is
    // refused.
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
    return base::Error(fmt::format("parsing time {} as {}: extra text: {}", Quote(text),
                                   Quote(kLayout), Quote(s)));
  }
  // The length of February needs the year, and the earlier month check keeps DaysIn inside its
  // table. 2023-02-29 is refused here, 2024-02-29 passes.
  if (day < 1 || day > DaysIn(month, year)) return OutOfRange(text, "day");

  model::Instant t;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00 at +02:00 is
  // 43200 - 7200 = 36000, which is 10:00 UTC.
  t.seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanoseconds = nanos;
  return t;
}

void parseTimeField(const std::string& text, bool valid, std::optional<model::Instant>& target) {
  if (!valid || text.empty()) return;
  auto t = ParseRFC3339(text);
  if (!t.ok()) {
    logUnparsedTimeField(t.error());
    return;
  }
  target = *t;
}

void logUnparsedTimeField(const base::Error& e) {
  LOG_DEBUG("Failed to parse time field: {}", e.message);
}

}  // namespace collector
