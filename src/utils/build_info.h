// What the build says about itself: the version and the source revision it was made from.
#pragma once

namespace utils {

// The version when the build gives none.
inline constexpr const char* kDefaultVersion = "1.0.0";

// The version given to the build, kDefaultVersion when none was.
const char* BuildVersion();
// The source revision (a git commit), "unknown" when the build could not tell.
const char* BuildRevision();

}  // namespace utils
