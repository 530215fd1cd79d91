// Where a scan writes one column: the destinations a caller may hand to Rows::Scan and
// DB::QueryRow, shared by the SQL handle and the conversions that fill them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

// A NULL scanned into a non-optional destination is an error.
using ScanDest = std::variant<int64_t*, double*, std::string*, bool*, std::optional<std::string>*,
                              std::optional<int64_t>*, std::optional<double>*>;

}  // namespace velmora
