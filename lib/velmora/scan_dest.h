// Where a scan writes one column: the destinations a caller may hand to Rows::Scan and
// DB::QueryRow, shared by the SQL handle and the conversions that fill them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "gotext/rfc3339.h"

namespace velmora {

// A nullable point in time. A time value is taken as it is; any other value is read as RFC 3339
// text. Text that does not read is kept in `unread` rather than failing the scan: a view of the
// user's own may hold anything there, and one odd column must not cost the whole row.
struct NullableTime {
  std::optional<gotext::Instant> value;  // unset for NULL, empty text or text that does not read
  std::optional<base::Error> unread;
};

// A NULL scanned into a non-optional destination is an error.
using ScanDest = std::variant<int64_t*, double*, std::string*, bool*, std::optional<std::string>*,
                              std::optional<int64_t>*, std::optional<double>*, NullableTime*>;

}  // namespace velmora
