// What one gathering hands the next, so that it need not find it again: how large it was, the
// order it found for each family, and its storage to fill again; and what a gathering prepares
// beyond the families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "expo/family.h"

namespace expo {

// What a gathering prepares beyond the families: their text compressed, each family as soon as
// it is taken to be finished (Family::gzip_text), so that a gzip text reply has less left to do.
enum class Ahead { kNothing, kGzipText };

// How large a gathering was: samples per family name, label ids and distinct label texts.
struct GatherSizes {
  std::unordered_map<std::string, size_t> families;
  size_t label_ids = 0;
  size_t texts = 0;
  FinishedBy finished_by;
  SampleOrders orders;
};

// The storage of a finished gathering, empty but with its capacity: sample vectors by family
// name, and the label ids.
struct SpareStorage {
  std::unordered_map<std::string, std::vector<GatheredSample>> samples;
  std::vector<uint32_t> label_ids;
};

}  // namespace expo
