#include "utils/duration.h"

namespace utils {

// Temporary: whole nanoseconds until the full notation lands.
std::string FormatDuration(std::chrono::nanoseconds d) { return std::to_string(d.count()) + "ns"; }

}  // namespace utils
