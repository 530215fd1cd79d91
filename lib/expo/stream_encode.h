// Exposition bodies encoded, and compressed when asked, a piece at a time and handed on, so that
// a whole body never sits in memory.
#pragma once

#include <span>
#include <string>

#include "expo/encode.h"
#include "expo/negotiate.h"
#include "expo/registry.h"

namespace expo {

// About this much is encoded before it is handed on: text is cut between sample lines, the other
// formats between families (a larger family goes whole).
inline constexpr size_t kPieceBytes = 64 << 10;

// Encodes `families` as `format`, through `gzip` when given, handing the pieces to `write`;
// false when the writer stopped taking them or compression failed.
bool EncodeStreamed(std::span<const Family> families, Format format, GzipStream* gzip,
                    const PieceWriter& write);

}  // namespace expo
