/*
 * Reports failed conversions and system errors as message text. ParseTruncatedInt reads through
 * ParseFloat, so malformed text keeps the strconv.ParseFloat wording, while its own refusals, NaN
 * and out of range, say strconv.ParseInt.
 */
#include "cli/strconv.h"

#include <cmath>
#include <cstring>

#include "gotext/numbers.h"

namespace cli {

base::Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  if (auto e = gotext::ParseFloat64(s, &v); e != gotext::NumError::kNone) {
    return base::Error(gotext::NumErrorText("strconv.ParseFloat", s, e));
  }
  return v;
}

base::Result<int64_t> ParseTruncatedInt(std::string_view s) {
  auto f = ParseFloat(s);
  if (!f.ok()) return std::move(f).error();
  double v = std::trunc(*f);
  // NaN compares false with both bounds below, so without this test it would reach the cast, which
  // is undefined for it. Infinities need no such test: the bounds refuse them.
  if (std::isnan(v))
    return base::Error(gotext::NumErrorText("strconv.ParseInt", s, gotext::NumError::kSyntax));
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    return base::Error(gotext::NumErrorText("strconv.ParseInt", s, gotext::NumError::kRange));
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
