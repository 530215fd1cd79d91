// A point in time as read from a timestamp column: Unix seconds plus nanoseconds.
#pragma once

#include "gotext/rfc3339.h"

namespace model {

using Instant = gotext::Instant;

}  // namespace model
