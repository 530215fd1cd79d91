#include "velmora/scan.h"

#include <charconv>
#include <cmath>

#include "velmora/go_text.h"

namespace velmora {

using base::Error;
using base::Status;

namespace {

const char* TypeOf(const Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "bool";
    case 4:
      return "string";
    case 5:
      return "[]uint8";
    default:
      return "time.Time";
  }
}

bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

Error ConvertFailure(const Value& v, const std::string& s, const char* kind, const char* why) {
  return Error(std::string("converting driver.Value type ") + TypeOf(v) + " (" + GoQuote(s) +
               ") to a " + kind + ": " + why);
}

// strconv.ParseInt(s, 10, 64): 0 ok, 1 invalid syntax, 2 out of range.
int ParseInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 1;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 1;
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    *out = neg ? INT64_MIN : INT64_MAX;
    return 2;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return 0;
}

Status ToInt64(const Value& v, int64_t* out) {
  if (IsNull(v)) return Error("converting NULL to int64 is unsupported");
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return {};
  }
  std::string s = ValueText(v);
  int64_t n = 0;
  int rc = ParseInt(s, &n);
  if (rc != 0)
    return ConvertFailure(v, s, "int64", rc == 1 ? "invalid syntax" : "value out of range");
  *out = n;
  return {};
}

Status ToDouble(const Value& v, double* out) {
  if (IsNull(v)) return Error("converting NULL to float64 is unsupported");
  if (auto* d = std::get_if<double>(&v)) {
    *out = *d;
    return {};
  }
  std::string s = ValueText(v);
  double f = 0;
  int rc = ParseFloatGo(s, &f);
  if (rc != 0) {
    return ConvertFailure(v, s, "float64", rc == 1 ? "invalid syntax" : "value out of range");
  }
  *out = f;
  return {};
}

Status ToString(const Value& v, std::string* out) {
  if (IsNull(v)) return Error("converting NULL to string is unsupported");
  if (auto* t = std::get_if<Time>(&v)) {
    *out = t->RFC3339Nano();
    return {};
  }
  *out = ValueText(v);
  return {};
}

Status ToBool(const Value& v, bool* out) {
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b;
    return {};
  }
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v)) {
    std::string s = ValueText(v);
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue)
      if (s == t) {
        *out = true;
        return {};
      }
    for (auto f : kFalse)
      if (s == f) {
        *out = false;
        return {};
      }
    return Error("sql/driver: couldn't convert " + GoQuote(s) + " into type bool");
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i == 0 || *i == 1) {
      *out = *i == 1;
      return {};
    }
    return Error("sql/driver: couldn't convert " + std::to_string(*i) + " into type bool");
  }
  return Error("sql/driver: couldn't convert " + ValueText(v) + " (" + TypeOf(v) +
               ") into type bool");
}

template <class T, class F>
Status ToOptional(const Value& v, std::optional<T>* out, F convert) {
  if (IsNull(v)) {
    out->reset();
    return {};
  }
  T tmp{};
  if (auto st = convert(v, &tmp); !st.ok()) return st;
  *out = std::move(tmp);
  return {};
}

}  // namespace

std::string ValueText(const Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2:
      return FormatFloat(std::get<double>(v));
    case 3:
      return std::get<bool>(v) ? "true" : "false";
    case 4:
      return std::get<std::string>(v);
    case 5:
      return std::get<Bytes>(v).data;
    default:
      return std::get<Time>(v).String();
  }
}

Status ConvertAssign(const Value& v, const ScanDest& dest) {
  return std::visit(
      [&](auto* d) -> Status {
        using D = std::remove_pointer_t<decltype(d)>;
        if constexpr (std::is_same_v<D, int64_t>) {
          return ToInt64(v, d);
        } else if constexpr (std::is_same_v<D, double>) {
          return ToDouble(v, d);
        } else if constexpr (std::is_same_v<D, std::string>) {
          return ToString(v, d);
        } else if constexpr (std::is_same_v<D, bool>) {
          return ToBool(v, d);
        } else if constexpr (std::is_same_v<D, std::optional<std::string>>) {
          return ToOptional(v, d, ToString);
        } else if constexpr (std::is_same_v<D, std::optional<int64_t>>) {
          return ToOptional(v, d, ToInt64);
        } else {
          return ToOptional(v, d, ToDouble);
        }
      },
      dest);
}

}  // namespace velmora
