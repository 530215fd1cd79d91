/*
 * Builds the driver environment for the targets, screens connection strings by path, and splits
 * inputs at the first newline.
 */
#include "support/driver_input.h"

namespace fuzz {

velmora::Environment QuietEnvironment() {
  velmora::Environment env;
  env.socket_dirs.clear();
  return env;
}

bool NamesSpecialFiles(std::string_view s) {
  for (std::string_view dir : {"/dev", "/proc", "/sys"}) {
    // Matches anywhere in the string, so "/device" counts too.
    if (s.find(dir) != std::string_view::npos) return true;
  }
  return false;
}

DsnAndFile SplitDsnAndFile(std::string_view input) {
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace fuzz
