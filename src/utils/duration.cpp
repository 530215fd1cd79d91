/*
 * Forwards to the gotext formatter, so callers need only utils.
 */
#include "utils/duration.h"

#include "gotext/duration.h"

namespace utils {

std::string FormatDuration(std::chrono::nanoseconds d) {
  return gotext::FormatDuration(d);
}

}  // namespace utils
