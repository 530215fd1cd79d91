/*
 * Picks each text at compile time: a macro given by the build wins over the fallback.
 */
#include "utils/build_info.h"

namespace utils {

const char* BuildVersion() {
#ifdef VX_VERSION
  return VX_VERSION;
#else
  return kDefaultVersion;
#endif
}

const char* BuildRevision() {
#ifdef VX_REVISION
  return VX_REVISION;
#else
  return "unknown";
#endif
}

}  // namespace utils
