// The built-in areas, each once, in the fixed order of a scrape.
#pragma once

#include <span>

#include "areas/area.h"

namespace areas {

using DeclaredFn = const Declared& (*)();

// The nine that every scrape runs.
std::span<const DeclaredFn> CoreAreas();
// Beyond the nine; built only when served, and run after them.
std::span<const DeclaredFn> ExtendedAreas();
// What the exporter reads of each database other than the connected one, when it reads them.
std::span<const DeclaredFn> EachDatabaseAreas();

}  // namespace areas
