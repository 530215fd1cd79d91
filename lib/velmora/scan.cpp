/*
 * Turns column values into the types a caller scans into, by two routes. AssignText works on the
 * raw text before decoding and handles only plain cases; when it answers false, the caller decodes
 * the column and calls ConvertAssign, which picks a converter by the destination's type. A
 * converter copies a value that already has the right type and otherwise mostly goes through
 * ValueText and a parse. Both routes must give the same result for the same column, so a change to
 * one needs the matching change in the other.
 */
#include "velmora/scan.h"

#include "gotext/numbers.h"
#include "gotext/quote.h"

namespace velmora {

using base::Error;
using base::Status;

namespace {

// The cases follow the order of the alternatives in Value, as they do in ValueText; reordering the
// variant would silently mislabel values.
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
  return Error(std::string("converting driver.Value type ") + TypeOf(v) + " (" + gotext::Quote(s) +
               ") to a " + kind + ": " + why);
}

Status ToInt64(const Value& v, int64_t* out) {
  if (IsNull(v)) return Error("converting NULL to int64 is unsupported");
  if (auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return {};
  }
  // Any other type is converted through its text, so the string "42" gives 42, while a bool
  // becomes "true" and fails the parse. `*out` is written only on success.
  std::string s = ValueText(v);
  int64_t n = 0;
  if (auto e = gotext::ParseInt64(s, &n); e != gotext::NumError::kNone) {
    return ConvertFailure(v, s, "int64", gotext::ReasonOf(e));
  }
  *out = n;
  return {};
}

Status ToDouble(const Value& v, double* out) {
  if (IsNull(v)) return Error("converting NULL to float64 is unsupported");
  if (auto* d = std::get_if<double>(&v)) {
    *out = *d;
    return {};
  }
  // An integer takes this way too: 7 becomes "7" and is read back as 7.0.
  std::string s = ValueText(v);
  double f = 0;
  if (auto e = gotext::ParseFloat64(s, &f); e != gotext::NumError::kNone) {
    return ConvertFailure(v, s, "float64", gotext::ReasonOf(e));
  }
  *out = f;
  return {};
}

Status ToString(const Value& v, std::string* out) {
  if (IsNull(v)) return Error("converting NULL to string is unsupported");
  // A time needs its own branch, since ValueText would give the String() form meant for messages
  // and not RFC 3339.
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
    // The spellings are matched exactly, without trimming or case folding: "True" is accepted, but
    // "tRUE", "yes" and " true" are errors.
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
    return Error("sql/driver: couldn't convert " + gotext::Quote(s) + " into type bool");
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Only 0 and 1 count as bools; 2 or -1 is an error, not true.
    if (*i == 0 || *i == 1) {
      *out = *i == 1;
      return {};
    }
    return Error("sql/driver: couldn't convert " + std::to_string(*i) + " into type bool");
  }
  // Doubles, times and NULL end here. NULL has no check of its own above, so its message reads
  // "couldn't convert <nil> (<nil>) into type bool".
  return Error("sql/driver: couldn't convert " + ValueText(v) + " (" + TypeOf(v) +
               ") into type bool");
}

// Whether a time's RFC 3339 text reads back as the same instant: the text drops the offset's
// seconds and has room for four-digit years only. Other times go the way of their text, so that
// they fail as they always have.
bool TextReadsBack(const Time& t) {
  int64_t year;
  int month, day, hour, min, sec;
  t.Civil(&year, &month, &day, &hour, &min, &sec);
  // An offset of 19800 seconds (+05:30) passes, as 19800 % 60 is 0; 1172 seconds (00:19:32) leaves
  // 32 and fails, because the text would lose those 32 seconds.
  return year >= 0 && year <= 9999 && t.offset % 60 == 0 && t.offset > -86400 && t.offset < 86400;
}

// Clears both fields first, so nothing of an earlier row remains in a reused destination. The
// status is ok for every value: NULL and empty text leave both fields unset, and text that does
// not parse goes to `unread`. NULL, the one value ToString refuses, has returned before that call.
Status ToNullableTime(const Value& v, NullableTime* out) {
  *out = NullableTime{};
  if (IsNull(v)) return {};
  if (auto* t = std::get_if<Time>(&v); t != nullptr && TextReadsBack(*t)) {
    out->value = t->Instant();
    return {};
  }
  std::string text;
  if (auto st = ToString(v, &text); !st.ok()) return st;
  if (text.empty()) return {};
  auto parsed = gotext::ParseRFC3339(text);
  if (parsed.ok()) {
    out->value = *parsed;
  } else {
    out->unread = parsed.error();
  }
  return {};
}

template <class T, class F>
Status ToOptional(const Value& v, std::optional<T>* out, F convert) {
  if (IsNull(v)) {
    out->reset();
    return {};
  }
  // Converting into a temporary keeps the old content of `*out` when the conversion fails; only
  // NULL resets it.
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
      return gotext::FormatFloat(std::get<double>(v));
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

bool AssignText(std::string_view raw, uint32_t type_oid, const ScanDest& dest) {
  const bool integer = type_oid == oid::kInt8 || type_oid == oid::kInt4 || type_oid == oid::kInt2;
  const bool text = DecodesToItsText(type_oid);
  if (int64_t* const* p = std::get_if<int64_t*>(&dest); p != nullptr && *p != nullptr) {
    // An integer decodes by the same parse; a text converts by it.
    int64_t v = 0;
    // The parse writes to a local, so a failure leaves the destination as it was. The same holds
    // for the doubles below.
    if (!(integer || text) || gotext::ParseInt64(raw, &v) != gotext::NumError::kNone) return false;
    **p = v;
    return true;
  }
  if (double* const* p = std::get_if<double*>(&dest); p != nullptr && *p != nullptr) {
    // An integer converts through its decimal text, which reads back as the integer's double.
    if (integer) {
      // Parsing as an integer first refuses a text such as "1.5" under an integer type. Above 2^53
      // the cast rounds to the nearest double: 9007199254740993 becomes 9007199254740992.
      int64_t v = 0;
      if (gotext::ParseInt64(raw, &v) != gotext::NumError::kNone) return false;
      **p = static_cast<double>(v);
      return true;
    }
    double v = 0;
    if (!(text || type_oid == oid::kFloat8) ||
        gotext::ParseFloat64(raw, &v) != gotext::NumError::kNone) {
      return false;
    }
    **p = v;
    return true;
  }
  if (std::string* const* p = std::get_if<std::string*>(&dest); p != nullptr && *p != nullptr) {
    if (!text) return false;
    (*p)->assign(raw);  // into the capacity the destination has
    return true;
  }
  // Reached for the other destination types, such as bools and optionals, and for a null pointer.
  return false;
}

Status ConvertAssign(const Value& v, const ScanDest& dest) {
  // The pointer in `dest` must not be null: unlike AssignText, the converters write through it
  // unchecked.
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
        } else if constexpr (std::is_same_v<D, NullableTime>) {
          return ToNullableTime(v, d);
        } else {
          // What remains is optional<double>. A type added to ScanDest needs a branch of its own
          // above, or this call does not compile.
          return ToOptional(v, d, ToDouble);
        }
      },
      dest);
}

}  // namespace velmora
