// What the driver's fuzz targets share: an environment of their own making, and inputs that carry
// a connection string before the text of a file.
#pragma once

#include <string_view>

#include "velmora/conn_config.h"

namespace fuzz {

// No variables, no operating-system user (so no default password or service file) and no socket
// directories.
velmora::Environment QuietEnvironment();

// True when `s` names files whose reading could block a run (devices, process files).
bool NamesSpecialFiles(std::string_view s);

// The first line of an input is a connection string, the rest the text of a file.
struct DsnAndFile {
  std::string_view dsn, file;
};
DsnAndFile SplitDsnAndFile(std::string_view input);

}  // namespace fuzz
