// Checks of HTTP-facing texts given by the user.
#pragma once

#include <string_view>

#include "base/result.h"

namespace utils {

// The scrape-URI check: the text must read as a request URI (an absolute URI or an absolute
// path; a fragment is not split off) whose scheme, in lower case, is http or https.
// Errors: "invalid URI format: parse \"x\": <reason>" and "unsupported scheme: <scheme>".
base::Status ValidateURI(std::string_view uri);

}  // namespace utils
