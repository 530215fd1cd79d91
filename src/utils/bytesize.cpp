/*
 * Turns a size text into bytes in four steps: a leading run of digits, points and commas becomes a
 * double, the rest becomes a lower-case unit, the unit is looked up for its factor, and the
 * product is range-checked and cut to an integer. A failing step ends the read with its own error.
 */
#include "utils/bytesize.h"

#include <cmath>
#include <string>

#include "cli/strconv.h"
#include "gotext/trim.h"

namespace utils {
namespace {

// Factor of a unit as written after the number (trimmed, lower case); 0 when unknown.
double Factor(const std::string& unit) {
  struct U {
    const char* short_name;
    const char* name;
    double factor;
  };
  static const U kUnits[] = {
      {"", "b", 1},
      {"k", "kb", 1e3},
      {"ki", "kib", 1024.0},
      {"m", "mb", 1e6},
      {"mi", "mib", 1024.0 * 1024},
      {"g", "gb", 1e9},
      {"gi", "gib", 1024.0 * 1024 * 1024},
      {"t", "tb", 1e12},
      {"ti", "tib", 1024.0 * 1024 * 1024 * 1024},
      {"p", "pb", 1e15},
      {"pi", "pib", 1024.0 * 1024 * 1024 * 1024 * 1024},
      {"e", "eb", 1e18},
      {"ei", "eib", 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024},
  };
  for (const U& u : kUnits) {
    if (unit == u.short_name || unit == u.name) return u.factor;
  }
  // Every listed factor is at least 1, so 0 is free to mean "no such unit".
  return 0;
}

}  // namespace

base::Result<uint64_t> ParseBytes(std::string_view text) {
  size_t end = 0;
  bool comma = false;
  // Signs and exponents are not part of the run: "-5" gives an empty number, which the number
  // reader refuses, and "1e3" reads as 1 with the unknown unit "e3".
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ',')) {
    comma = comma || text[end] == ',';
    ++end;
  }
  std::string number(text.substr(0, end));
  // Commas are dropped wherever they stand, so "1,000" and "10,00" both read as 1000.
  if (comma) std::erase(number, ',');
  auto value = cli::ParseFloat(number);
  if (!value.ok()) return std::move(value).error();

  std::string unit(gotext::Trim(text.substr(end), gotext::kAsciiSpace));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  double factor = Factor(unit);
  if (factor == 0) return base::Error("unhandled size name: " + unit);
  double bytes = *value * factor;
  // 2^64 is exact as a double: anything at or beyond it has no byte count.
  if (!(bytes < 18446744073709551616.0)) return base::Error("too large: " + std::string(text));
  return static_cast<uint64_t>(bytes);
}

}  // namespace utils
