// Duration text in the usual Go notation, as the flags read and print it.
#pragma once

#include "gotext/duration.h"

namespace cli {

using gotext::FormatDuration;
using gotext::ParseDuration;

}  // namespace cli
