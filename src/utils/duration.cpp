#include "utils/duration.h"

#include <cstdint>

namespace utils {
namespace {

// Writes v / 10^prec into buf ending at `end` (exclusive), as "int[.frac]" with trailing zeros of
// the fraction dropped; returns the new start.
char* fmtFrac(char* end, std::uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(*v % 10);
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

}  // namespace utils
