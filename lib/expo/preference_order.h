// The order in which the entries of an Accept header are considered.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace expo {

// What ranks an entry: its quality, and whether its type and subtype are wildcards.
struct Preference {
  double q = 1;
  bool wild_type = false;
  bool wild_subtype = false;
};

// An entry goes before another when its quality is higher, or when its type or subtype is
// concrete where the other's is "*". That rule is no strict ordering (a concrete entry goes
// before a wildcard one whatever their qualities), so what it yields depends on how it is
// applied: here, as by placing the entries one by one in the client's order, each right after
// the last entry placed so far that it does not go before. That keeps the client's order among
// equals and the choices long known to clients, in O(n log n) for n entries.
// Returns the indices of `entries` (fewer than 2^32) in that order.
std::vector<size_t> PreferenceOrder(std::span<const Preference> entries);

}  // namespace expo
