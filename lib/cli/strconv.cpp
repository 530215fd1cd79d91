#include "cli/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace cli {
namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid sequence yields -1 with size 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *size = 1;
  if (c < 0x80) return c;
  int n;
  int32_t r;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *size = n;
  return r;
}

// Printable non-ASCII characters: everything but controls, format characters, private use
// and non-characters.
bool PrintableRune(int32_t r) {
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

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
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t size;
    int32_t r = DecodeRune(s, i, &size);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
      }
    } else if (PrintableRune(r)) {
      out.append(s.substr(i, size));
    } else {
      int digits = r < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 0xF];
    }
    i += size;
  }
  out += '"';
  return out;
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
