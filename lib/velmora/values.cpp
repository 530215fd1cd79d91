/*
 * Turns one received column value into a typed Value, choosing first by format code and then by
 * type OID. Integers, floats, bytea and times go through the helpers in the unnamed namespace,
 * which hand failures back as Pq errors. A type with no case of its own comes back as Bytes in
 * text format but is an error in binary. No state is kept between calls. DecodesToItsText restates
 * the text switch, so the two must change together.
 */
#include "velmora/values.h"

#include <cmath>

#include "gotext/numbers.h"
#include "gotext/quote.h"
#include "velmora/auth.h"
#include "velmora/errors.h"

namespace velmora {

namespace {

// Go's strconv.ParseInt(s, 10, 64) with its error text.
base::Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (auto e = gotext::ParseInt64(s, &v); e != gotext::NumError::kNone) {
    return Pq(gotext::NumErrorText("strconv.ParseInt", s, e));
  }
  return v;
}

base::Result<Value> ParseFloatValue(std::string_view s, bool single) {
  double v = 0;
  if (auto e = gotext::ParseFloat64(s, &v); e != gotext::NumError::kNone) {
    return Pq(gotext::NumErrorText("strconv.ParseFloat", s, e));
  }
  // A float4 is rounded to single precision before it is widened again. Infinities and NaN skip
  // this, so an infinity in the text is not mistaken for an overflow.
  if (single && std::isfinite(v)) {
    float f = static_cast<float>(v);
    // 1e39 fits a double but not a float, so it is reported as out of range here.
    if (std::isinf(f)) {
      return Pq(gotext::NumErrorText("strconv.ParseFloat", s, gotext::NumError::kRange));
    }
    v = f;
  }
  return Value(v);
}

base::Result<Value> ToValue(base::Result<Time> t) {
  if (!t.ok()) return t.error();
  return Value(std::move(*t));
}

base::Result<Value> ParseBytea(std::string_view s) {
  std::string out;
  // The hex form is told by its prefix: \x4142 gives the two bytes AB. Anything else is read as
  // the escape form below.
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    if (!auth::HexDecode(s.substr(2), &out)) return Pq("invalid bytea hexadecimal form");
    return Value(Bytes{std::move(out)});
  }
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    // A doubled backslash stands for one; this must consume both, or the second would start
    // another escape.
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // Three octal digits make one byte: \101 is 1*64 + 0*8 + 1 = 65, the letter A. The first digit
    // stops at 3 because \377 is already 255.
    if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 4;
      continue;
    }
    // Quotes at most four bytes, the length of a full octal escape, and fewer when the value ends
    // sooner.
    return Pq("invalid bytea sequence " +
              gotext::Quote(s.substr(i, std::min<size_t>(4, s.size() - i))));
  }
  return Value(Bytes{std::move(out)});
}

}  // namespace

base::Result<Value> DecodeValue(std::string_view raw, uint32_t type_oid, int16_t format,
                                const Location* server_zone) {
  if (format == 1) {
    switch (type_oid) {
      case oid::kBytea:
        return Value(Bytes{std::string(raw)});
      case oid::kInt8:
      case oid::kInt4:
      case oid::kInt2: {
        size_t want = type_oid == oid::kInt8 ? 8 : type_oid == oid::kInt4 ? 4 : 2;
        if (raw.size() != want) {
          return Pq("unable to decode binary integer of type " + std::to_string(type_oid) +
                    "; bad length: " + std::to_string(raw.size()));
        }
        uint64_t u = 0;
        // Most significant byte first. The cast to uint8_t keeps a byte of 0x80 or more from being
        // sign-extended over the bytes already gathered.
        for (char c : raw) u = u << 8 | static_cast<uint8_t>(c);
        // Narrowing to the column's own width restores the sign: an int2 of FF FE gathers as 65534
        // and becomes -2.
        int64_t v = want == 8   ? static_cast<int64_t>(u)
                    : want == 4 ? static_cast<int32_t>(static_cast<uint32_t>(u))
                                : static_cast<int16_t>(static_cast<uint16_t>(u));
        return Value(v);
      }
      case oid::kUuid: {
        if (raw.size() != 16) {
          return Pq("unable to decode uuid; bad length: " + std::to_string(raw.size()));
        }
        // Sixteen bytes give 32 hex digits, cut 8-4-4-4-12 into the usual 36-character text.
        std::string hex = auth::HexLower(raw);
        std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                          "-" + hex.substr(16, 4) + "-" + hex.substr(20);
        return Value(Bytes{std::move(out)});
      }
      case oid::kLargeObject: {
        std::string out;
        if (!auth::HexDecode(raw, &out)) return Pq("invalid hexadecimal in value");
        return Value(Bytes{std::move(out)});
      }
      default:
        return Pq("don't know how to decode binary parameter of type " + std::to_string(type_oid));
    }
  }
  if (format != 0) return Pq("unknown format code " + std::to_string(format));
  switch (type_oid) {
    case oid::kBool:
      // Only the first byte decides; an empty value is false.
      return Value(!raw.empty() && (raw[0] == 't' || raw[0] == '1'));
    case oid::kBytea:
      return ParseBytea(raw);
    case oid::kChar:
    case oid::kText:
    case oid::kVarchar:
      return Value(std::string(raw));
    case oid::kInt8:
    case oid::kInt4:
    case oid::kInt2: {
      auto v = ParseInt64(raw);
      if (!v.ok()) return v.error();
      return Value(*v);
    }
    case oid::kLargeObject: {
      std::string out;
      if (!auth::HexDecode(raw, &out)) return Pq("invalid hexadecimal in value");
      return Value(Bytes{std::move(out)});
    }
    case oid::kFloat4:
    case oid::kFloat8:
      return ParseFloatValue(raw, type_oid == oid::kFloat4);
    case oid::kDate:
    case oid::kTimestamp:
    case oid::kTimestamptz: {
      // The infinities are not parsed as times, so a caller must expect Bytes as well as Time from
      // these columns.
      if (raw == "infinity" || raw == "-infinity") return Value(Bytes{std::string(raw)});
      // Only timestamptz is given the server's zone; date and timestamp are parsed without one.
      auto t = ParseTimestamp(raw, type_oid == oid::kTimestamptz ? server_zone : nullptr);
      if (!t.ok()) return t.error();
      return Value(std::move(*t));
    }
    case oid::kTime:
      return ToValue(ParseTimeOfDay(raw, false));
    case oid::kTimetz:
      return ToValue(ParseTimeOfDay(raw, true));
    default:
      return Value(Bytes{std::string(raw)});
  }
}

bool DecodesToItsText(uint32_t type_oid) {
  // Every type DecodeValue's text switch above handles other than by passing the text on.
  switch (type_oid) {
    case oid::kBool:
    case oid::kBytea:
    case oid::kInt8:
    case oid::kInt4:
    case oid::kInt2:
    case oid::kLargeObject:
    case oid::kFloat4:
    case oid::kFloat8:
    case oid::kDate:
    case oid::kTimestamp:
    case oid::kTimestamptz:
    case oid::kTime:
    case oid::kTimetz:
      return false;
    // The answer goes by type alone: date is false above even though its "infinity" passes through
    // unchanged.
    default:
      return true;
  }
}

}  // namespace velmora
