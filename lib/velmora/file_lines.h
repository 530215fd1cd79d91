// Line-by-line reading of the small text files the driver consults.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velmora {

// The lines of the file without their line ends (a "\r" before "\n" is dropped too). A line of
// 64 KiB or more is an error, as is a file that cannot be opened or read.
base::Result<std::vector<std::string>> ReadFileLines(const std::string& path);

// Errors of system calls as "<op> <path>: <reason>".
base::Error SysError(const std::string& op, const std::string& path, int err);

}  // namespace velmora
