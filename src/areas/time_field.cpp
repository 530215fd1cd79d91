/*
 * Filters out null and empty text before parsing, so only malformed text reaches the log line, and
 * assigns the target last.
 */
#include "areas/time_field.h"

#include "gotext/rfc3339.h"
#include "logger/logger.h"

namespace areas {

void parseTimeField(const std::string& text, bool valid, std::optional<Instant>& target) {
  if (!valid || text.empty()) return;
  auto t = gotext::ParseRFC3339(text);
  if (!t.ok()) {
    logUnparsedTimeField(t.error());
    return;
  }
  target = *t;
}

void logUnparsedTimeField(const base::Error& e) {
  LOG_DEBUG("Failed to parse time field: {}", e.message);
}

}  // namespace areas
