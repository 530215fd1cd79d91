// The files a glob(3) pattern matches, for keys that name files by pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace exporter {

// Whether `text` holds a character that makes it a pattern rather than a name (* ? [).
bool IsGlobPattern(std::string_view text);

// `text` with the pattern characters (and the backslash) escaped, so that it matches itself.
std::string EscapeGlob(std::string_view text);

// The paths that match `pattern`, sorted; none when nothing does. Directories that cannot be
// read are passed over.
base::Result<std::vector<std::string>> MatchFiles(const std::string& pattern);

}  // namespace exporter
