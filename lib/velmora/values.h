// Column values as the driver delivers them: decoding by type OID and format, points in time
// with their zone, and the text forms the scanning layer needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace velmora {

// Type OIDs the driver decodes itself.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                          kInt4 = 23, kText = 25, kOid = 26, kLargeObject = 88, kFloat4 = 700,
                          kFloat8 = 701, kVarchar = 1043, kDate = 1082, kTime = 1083,
                          kTimestamp = 1114, kTimestamptz = 1184, kTimetz = 1266, kNumeric = 1700,
                          kUuid = 2950;
}  // namespace oid

// A time-zone location from the system's time-zone database.
class Location {
 public:
  // None when `name` is not a zone the system knows.
  static std::shared_ptr<const Location> Load(const std::string& name);
  const std::string& name() const { return name_; }
  // The offset east of UTC and the zone abbreviation in force at `unix_sec`.
  void Lookup(int64_t unix_sec, int32_t* offset, std::string* abbrev) const;

  struct Zone {
    int32_t offset;
    std::string abbrev;
  };
  struct Transition {
    int64_t at;
    uint8_t zone;
  };
  Location(std::string name, std::vector<Zone> zones, std::vector<Transition> transitions)
      : name_(std::move(name)), zones_(std::move(zones)), transitions_(std::move(transitions)) {}

 private:
  std::string name_;
  std::vector<Zone> zones_;
  std::vector<Transition> transitions_;
};

// A point in time with the zone it is shown in.
struct Time {
  int64_t unix_sec = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;      // 0..999999999
  int32_t offset = 0;    // seconds east of UTC
  std::string zone;      // zone abbreviation, empty for a bare offset

  bool operator==(const Time& o) const {
    return unix_sec == o.unix_sec && nsec == o.nsec && offset == o.offset && zone == o.zone;
  }
  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" for UTC.
  std::string RFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST", the default text form of a point in time.
  std::string String() const;
  // The civil fields in the time's own zone.
  void Civil(int64_t* year, int* month, int* day, int* hour, int* min, int* sec) const;
};

// Bytes that are not declared to be text (bytea, numeric, name, oid, ...).
struct Bytes {
  std::string data;
  bool operator==(const Bytes& o) const { return data == o.data; }
};

// One decoded column: no value (NULL), a 64-bit integer, a 64-bit float, a boolean, a text,
// bytes or a point in time.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, Time>;

// Decodes one non-NULL column value received in `format` (0 text, 1 binary).
base::Result<Value> DecodeValue(std::string_view raw, uint32_t type_oid, int16_t format,
                                const Location* server_zone);

// Reads the server's text form of a date or timestamp. With `server_zone`, the result is shown in
// that zone when it has the same offset at that instant. Errors begin with "pq: ".
base::Result<Time> ParseTimestamp(std::string_view s, const Location* server_zone);

// Go-style texts used in conversion messages.
std::string GoQuote(std::string_view s);  // a double-quoted text with escapes
std::string GoQuoteByte(char c);          // a single-quoted character
std::string FormatFloat(double v);        // shortest round-trip form, exponent like Go's 'g'
// Go's strconv.ParseFloat(s, 64) for decimal input: 0 ok, 1 syntax error, 2 out of range.
int ParseFloatGo(std::string_view s, double* out);

}  // namespace velmora
