#include "cli/strconv.h"
#include "base/quote.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace cli {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string Quote(std::string_view s) {
  return base::Quote(s);
}

base::Result<double> ParseFloat(std::string_view s) {
  auto fail = [&](const char* why) {
    return base::Error("strconv.ParseFloat: parsing " + Quote(s) + ": " + why);
  };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (i == 0 && EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Mantissa: digits, optional point, digits; at least one digit in all.
  size_t digits = 0;
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  }
  if (digits == 0) return fail("invalid syntax");
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && IsDigit(s[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return fail("invalid syntax");
  }
  if (j != s.size()) return fail("invalid syntax");

  std::string_view body = s.substr(i);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow; an underflow reads as zero, as it does in Go.
    std::string copy(body);
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return fail("value out of range");
    v = 0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return fail("invalid syntax");
  }
  return neg ? -v : v;
}

base::Result<int64_t> ParseTruncatedInt(std::string_view s) {
  auto f = ParseFloat(s);
  if (!f.ok()) return std::move(f).error();
  double v = std::trunc(*f);
  if (std::isnan(v))
    return base::Error("strconv.ParseInt: parsing " + Quote(s) + ": invalid syntax");
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    return base::Error("strconv.ParseInt: parsing " + Quote(s) + ": value out of range");
  }
  return static_cast<int64_t>(v);
}

std::string PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace cli
