// Distinct texts put in byte order without comparing them whole, pair by pair.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace expo {

// The rank of each of `texts` (distinct) among them in byte order, as std::string_view's `<`
// orders them: rank[i] is how many of them come before texts[i]. Texts are ordered eight bytes
// at a time as integers, so that texts sharing long prefixes (a schema's tables, an index and its
// table) cost a few integer sorts instead of a byte comparison per pair.
std::vector<uint32_t> ByteOrderRanks(std::span<const std::string_view> texts);

}  // namespace expo
