// The password file: host:port:database:user:password lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct PassEntry {
  std::string host, port, database, user, password;
};

// The usable entries of the file, or none when it cannot be opened or read to its end (a line of
// 64 KiB or more makes the whole file unusable).
std::optional<std::vector<PassEntry>> ReadPassFile(const std::string& path);

// Parses one line; none for comments and lines without exactly five fields.
std::optional<PassEntry> ParsePassLine(std::string_view line);

// The password of the first entry matching all four fields ("*" matches anything).
std::optional<std::string> FindPassword(const std::vector<PassEntry>& entries,
                                        const std::string& host, const std::string& port,
                                        const std::string& database, const std::string& user);

}  // namespace velmora
