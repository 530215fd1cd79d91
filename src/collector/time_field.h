// Reading timestamp columns: RFC 3339 text into an optional instant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/instant.h"

namespace collector {

// Parses RFC 3339 text: date, "T", time, an optional fraction of the second (any number of
// digits, nanoseconds kept), then "Z" or a +hh:mm/-hh:mm offset. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
base::Result<model::Instant> ParseRFC3339(std::string_view text);

// The debug line of a timestamp column whose text does not parse.
void logUnparsedTimeField(const base::Error& e);

// One nullable timestamp column into `target`: NULL or empty text leaves the target as it is; a
// text that does not parse is logged at debug and leaves it as well.
void parseTimeField(const std::string& text, bool valid, std::optional<model::Instant>& target);
inline void parseTimeField(const std::optional<std::string>& column,
                           std::optional<model::Instant>& target) {
  parseTimeField(column.value_or(std::string()), column.has_value(), target);
}

}  // namespace collector
