#include "utils/duration.h"

#include "cli/duration.h"

namespace utils {

std::string FormatDuration(std::chrono::nanoseconds d) {
  return cli::FormatDuration(d);
}

}  // namespace utils
