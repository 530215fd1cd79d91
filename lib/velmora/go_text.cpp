/*
 * Converts between doubles and text and quotes strings and single bytes, following Go's
 * conventions. The standard from_chars and to_chars do the numeric work; the code around them
 * settles signs, special words, range errors and the layout of exponents. Strings go to
 * base::Quote, while a byte is treated as a code point and either written as UTF-8 or escaped.
 * Nothing is kept between calls.
 */
#include "velmora/go_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/quote.h"
#include "velmora/ascii.h"

namespace velmora {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decides by a fixed list of ranges: control characters, the no-break space, the soft hyphen,
// invisible formatting characters and the private use area are not printable, and whatever is
// outside the list is.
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
    // Goes from the highest hex digit down and pads with zeros: 0x85 with four digits gives 0085.
    for (int k = digits - 1; k >= 0; --k) out->push_back(kHex[(r >> (4 * k)) & 15]);
  };
  // The two-digit form is kept for values below 0x80, because in Go "\x" names a raw byte and from
  // 0x80 on that differs from the code point.
  if (r < 0x20 || r == 0x7f) {
    hex("\\x", 2);
  } else if (r < 0x10000) {
    hex("\\u", 4);
  } else {
    hex("\\U", 8);
  }
}

// Appends the code point as UTF-8, with six bits in each byte after the first: 0xe9 becomes 0xc3
// 0xa9.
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
  // Comparing the sizes rules out a sign: "nan" is accepted, but "+nan" falls through to the
  // syntax error below.
  if (EqualFold(body, "nan") && s.size() == body.size()) {
    *out = std::nan("");
    return 0;
  }
  // from_chars would take a minus sign of its own, so without this test "--1" would pass as a
  // number.
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return 1;
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be used up; "1.5x" stops at the "x" and is a syntax error.
  if (ptr != body.data() + body.size()) return 1;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched; tell overflow from underflow by the exponent sign.
    auto e = body.find_first_of("eE");
    // "1e-400" has a minus after the "e" and becomes zero with status 0; "1e400" becomes infinity
    // with status 2.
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
  // Negative zero also equals 0, so the sign has to come from signbit.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as the same double.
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
  // 100000 has exponent 5 and is written out in full, 1000000 has exponent 6 and becomes "1e+06";
  // the exponent has at least two digits.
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
  // Places the point by the exponent. 0.00123 has digits "123" and exponent -3, so two zeros
  // follow "0."; 1500 has "15" and 3, so two zeros are appended; 12.5 has "125" and 1, so the
  // point goes after two digits.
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
