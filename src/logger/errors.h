// Error texts of failed file operations, worded the way the log's readers expect them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace logger {

// The system's text for errno `e`, first letter lower-cased: "permission denied".
std::string ErrnoText(int e);
// "<op> <path>: <errno text>", e.g. "open /x/y.log: permission denied".
base::Error PathError(std::string_view op, std::string_view path, int e);
// "rename <from> <to>: <errno text>".
base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int e);

}  // namespace logger
