// The order of a family's samples, shared by the gathering and what prepares families ahead of
// its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "expo/family.h"

namespace expo {

// Sorts `f`'s samples by label values, given `rank`, the byte order rank of every text of its
// pool, and reports those with the same label values to `errors`; true when there were none.
bool SortSamples(Family& f, const std::vector<uint32_t>& rank, std::vector<std::string>& errors);

// Puts `f`'s samples (as collected) in the order `before` gives, their places as collected in the
// order a gathering before sorted them, when that order holds them strictly ascending: an area
// mostly reads the same rows in the same order at every scrape, and checking an order is
// cheaper than finding it. False, with `f` unchanged, when it does not (then SortSamples).
// `scratch` then holds `f`'s old storage.
bool SortedAsBefore(Family& f, std::span<const uint32_t> before,
                    std::vector<GatheredSample>& scratch);

// The places as collected of `f`'s samples, in their order now: what SortedAsBefore takes.
std::vector<uint32_t> ArrivalOrder(const Family& f);

// Sorts `f` as SortSamples does, by the order a gathering before found for it when that still
// holds. `rank` is found from `f`'s pool only when needed, and kept for the next family over the
// same pool (the caller empties it when the pool changes).
bool SortFamily(Family& f, const SampleOrders& before, std::vector<uint32_t>& rank,
                std::vector<GatheredSample>& scratch, std::vector<std::string>& errors);

}  // namespace expo
