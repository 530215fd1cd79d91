// Reading timestamp columns: RFC 3339 text (gotext::ParseRFC3339) into an optional instant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "areas/row.h"
#include "base/result.h"

namespace areas {

// The debug line of a timestamp column whose text does not parse.
void logUnparsedTimeField(const base::Error& e);

// One nullable timestamp column into `target`: NULL or empty text leaves the target as it is; a
// text that does not parse is logged at debug and leaves it as well.
void parseTimeField(const std::string& text, bool valid, std::optional<Instant>& target);
inline void parseTimeField(const std::optional<std::string>& column,
                           std::optional<Instant>& target) {
  parseTimeField(column.value_or(std::string()), column.has_value(), target);
}

}  // namespace areas
