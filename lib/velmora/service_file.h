// The service file: named groups of connection settings.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "velmora/conn_string.h"

namespace velmora {

// Reads every service of the file at `path`. Errors: the file cannot be read, a line of 64 KiB
// or more, or "unable to parse line <n>" for a setting line without "=".
base::Result<std::map<std::string, Settings>> ReadServiceFile(const std::string& path);

// The settings of service `name` (`dbname` stored as `database`). Errors read
// "failed to read service file: <path>" or "unable to find service: <name>".
base::Result<Settings> LookupService(const std::string& path, const std::string& name);

}  // namespace velmora
