// Converting decoded column values into the caller's destinations, with the conversion rules
// and failure texts of the usual database-handle semantics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmora/scan_dest.h"
#include "velmora/values.h"

namespace velmora {

// Stores `v` into `dest`; the error text is the bare conversion failure (the caller adds the
// column index and name).
base::Status ConvertAssign(const Value& v, const ScanDest& dest);

// Stores a non-NULL text-format value of `type_oid` straight into `dest` where that gives what
// decoding and converting it would: a number into a number, a text into a text. False, with
// `dest` untouched, for everything else, failures included: the caller then decodes and converts,
// which also gives the failure its text.
bool AssignText(std::string_view raw, uint32_t type_oid, const ScanDest& dest);

// The default text form of a value, as conversion messages show it.
std::string ValueText(const Value& v);

}  // namespace velmora
