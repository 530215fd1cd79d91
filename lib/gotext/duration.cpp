/*
 * Parses and prints durations such as "1h30m" in nanoseconds. Parsing adds up number and unit
 * pairs as unsigned magnitudes and applies the sign at the end. Formatting fills a buffer from its
 * end backwards, since digits come out lowest first, so the smallest unit is written before the
 * larger ones.
 */
#include "gotext/duration.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "gotext/quote.h"

namespace gotext {
namespace {

// 2^63 is the magnitude of the most negative int64 and one more than the largest positive one, so
// a total of exactly this much is valid only with a minus sign.
constexpr uint64_t kLimit = uint64_t{1} << 63;

std::optional<uint64_t> UnitFactor(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but differ in UTF-8; both are
  // accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return base::Error("time: invalid duration " + QuoteASCII(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "-0" or "+0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t before = s.size();
    while (!s.empty() && IsDigit(s[0])) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits and slip
      // past the check below.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      if (v > kLimit) return invalid();
      s.remove_prefix(1);
    }
    bool pre = before != s.size();
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fb = s.size();
      bool overflow = false;
      while (!s.empty() && IsDigit(s[0])) {
        if (!overflow) {
          // Once a digit no longer fits, the rest are consumed but not counted; `scale` grows only
          // with the digits taken, so f / scale stays the fraction.
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[0] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
      post = fb != s.size();
    }
    // Digits on one side of the point are enough: "1.h" and ".5h" pass, "." alone does not.
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or point.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return base::Error("time: missing unit in duration " + QuoteASCII(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitFactor(u);
    if (!unit) {
      return base::Error("time: unknown unit " + QuoteASCII(u) + " in duration " +
                         QuoteASCII(orig));
    }
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour, to the
      // whole hour in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated before the positive limit is checked, so a magnitude of 2^63 still gives the most
  // negative value.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec into buf ending at `end` (exclusive), as "int[.frac]" with trailing zeros of
// the fraction dropped; returns the new start.
char* fmtFrac(char* end, std::uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(*v % 10);
    // Digits come from the right, so nothing is written until the first non-zero one. 1500 with
    // prec 3 skips two zeros, writes "5" and then the point, and leaves 1 in *v for the whole
    // part.
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* fmtInt(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so the most negative value needs no special case.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  char* const end = buf + sizeof buf;
  char* w = end;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below a second the unit shrinks with the value: ns, µs or ms.
    int prec = 0;
    const char* unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";  // U+00B5 MICRO SIGN
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string_view us(unit);
    w -= us.size();
    us.copy(w, us.size());
    w = fmtFrac(w, &u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    w = fmtFrac(w, &u, 9);
    // Minutes and seconds are written even when zero below a larger unit: 3600 s becomes "1h0m0s".
    w = fmtInt(w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (n < 0) *--w = '-';
  return std::string(w, end);
}

}  // namespace gotext
