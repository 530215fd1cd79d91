// Column values as the driver delivers them: decoding by type OID and format. Points in time are
// in timestamp.h, their zones in location.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "velmora/location.h"
#include "velmora/timestamp.h"

namespace velmora {

// Type OIDs the driver decodes itself.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                          kInt4 = 23, kText = 25, kOid = 26, kLargeObject = 88, kFloat4 = 700,
                          kFloat8 = 701, kVarchar = 1043, kDate = 1082, kTime = 1083,
                          kTimestamp = 1114, kTimestamptz = 1184, kTimetz = 1266, kNumeric = 1700,
                          kUuid = 2950;
}  // namespace oid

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

// Whether DecodeValue gives a text-format value of this type as the text or bytes received,
// unchanged: text types and every type it has no decoding of its own for.
bool DecodesToItsText(uint32_t type_oid);

}  // namespace velmora
