// Converting decoded column values into the caller's destinations, with the conversion rules
// and failure texts of the usual database-handle semantics.
#pragma once

#include <string>

#include "base/result.h"
#include "velmora/scan_dest.h"
#include "velmora/values.h"

namespace velmora {

// Stores `v` into `dest`; the error text is the bare conversion failure (the caller adds the
// column index and name).
base::Status ConvertAssign(const Value& v, const ScanDest& dest);

// The default text form of a value, as conversion messages show it.
std::string ValueText(const Value& v);

}  // namespace velmora
