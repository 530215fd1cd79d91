/*
 * Converts between number texts and values without throwing on bad input: each reader returns a
 * NumError and hands the value back through `out`. ParseInt64 strips the sign and lets ParseUint64
 * gather the magnitude, then applies the signed limits itself. ParseFloat64 settles the special
 * words and the grammar first, so the library conversion meets only plain decimal text.
 * FormatFloat goes the other way, taking the shortest digits from the library and laying them out
 * by hand. Nothing is shared between calls.
 */
#include "gotext/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "gotext/quote.h"

namespace gotext {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// `lower` must already be in lower case, since only `a` is folded. Folding covers ASCII letters
// alone, so the C locale has no influence.
bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != lower[i]) return false;
  }
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above the largest base, 36, so one `d >= base` test in ParseUint64 refuses both
  // foreign characters and digits too high for the base.
  return 99;
}

// [digits][.digits][(e|E)[sign]digits] with at least one mantissa digit.
bool DecimalForm(std::string_view s) {
  size_t j = 0, digits = 0;
  while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j, ++digits;
  }
  // Digits on either side of the point will do: ".5" and "5." pass, while "." and "e5" fail here.
  if (digits == 0) return false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && IsDigit(s[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return j == s.size();
}

}  // namespace

const char* ReasonOf(NumError e) {
  return e == NumError::kRange ? "value out of range" : "invalid syntax";
}

std::string NumErrorText(std::string_view func, std::string_view s, NumError e) {
  std::string out(func);
  out += ": parsing ";
  AppendQuoted(out, s);
  out += ": ";
  out += ReasonOf(e);
  return out;
}

// On kSyntax `*out` is left as it was; a caller may read it only after kNone or kRange.
NumError ParseUint64(std::string_view digits, int base, uint64_t* out) {
  if (digits.empty()) return NumError::kSyntax;
  const auto b = static_cast<uint64_t>(base);
  uint64_t v = 0;
  // The test below rearranges v * b + d <= UINT64_MAX so that it cannot wrap itself. In base 10,
  // with v = 1844674407370955161, a next digit 5 gives the bound 1844674407370955161 and fits,
  // while 6 gives 1844674407370955160 and overflows.
  bool overflow = false;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d >= base) return NumError::kSyntax;
    // Keeps reading after an overflow: a later bad digit is still a syntax error.
    if (overflow || v > (UINT64_MAX - static_cast<uint64_t>(d)) / b) {
      overflow = true;
      continue;
    }
    v = v * b + static_cast<uint64_t>(d);
  }
  *out = overflow ? UINT64_MAX : v;
  return overflow ? NumError::kRange : NumError::kNone;
}

NumError ParseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Decimal digits only: the letters ParseUint64 takes in higher bases are no digits here.
  for (char c : s) {
    if (!IsDigit(c)) return NumError::kSyntax;
  }
  uint64_t v = 0;
  NumError e = ParseUint64(s, 10, &v);
  if (e == NumError::kSyntax) return e;
  // The negative side reaches one further: 9223372036854775808 is in range after '-' and out of
  // range without it. Negating as unsigned below lets that magnitude become INT64_MIN without
  // signed overflow.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (e == NumError::kRange || v > limit) {
    *out = neg ? INT64_MIN : INT64_MAX;
    return NumError::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return NumError::kNone;
}

NumError ParseFloat64(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return NumError::kNone;
  }
  // Equal sizes mean that no sign was removed, so "-nan" falls through and DecimalForm refuses it.
  if (EqualFold(body, "nan") && s.size() == body.size()) {
    *out = std::nan("");
    return NumError::kNone;
  }
  // from_chars has looser rules of its own, such as accepting a valid prefix or the word "inf", so
  // the whole body is checked beforehand. The sign is already off because from_chars takes no
  // leading '+'.
  if (!DecimalForm(body)) return NumError::kSyntax;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched: strtod tells an overflow from an underflow.
    const std::string copy(body);
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
      *out = neg ? -HUGE_VAL : HUGE_VAL;
      return NumError::kRange;
    }
    // An underflow is no error here; the negation below still turns "-1e-400" into -0.
    v = 0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return NumError::kSyntax;
  }
  *out = neg ? -v : v;
  return NumError::kNone;
}

std::string FormatFloat(double v) {
  // NaN and the infinities must leave before the split below: their text has no exponent, and stoi
  // would throw.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double.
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
  // Exponents from -4 to 5 are written in plain notation: 100000 stays "100000", while 1000000
  // becomes "1e+06". The exponent gets at least two digits.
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
    // 0.00025 arrives as digits "25" and exponent -4, giving "0." plus three zeros plus "25".
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    // No fraction is left, so zeros fill up to the units place: 1500 has digits "15" and exponent
    // 3, hence two zeros.
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

}  // namespace gotext
