// The order of a family's samples, shared by the gathering and what prepares families ahead of
// its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "expo/registry.h"

namespace expo {

// Sorts `f`'s samples by label values, given `rank`, the byte order rank of every text of its
// pool, and reports those with the same label values to `errors`; true when there were none.
bool SortSamples(Family& f, const std::vector<uint32_t>& rank, std::vector<std::string>& errors);

}  // namespace expo
