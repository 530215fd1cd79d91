/*
 * Reads password file lines into entries and picks the first that fits a connection. Lines that do
 * not parse are dropped one by one, without failing the file.
 */
#include "velmora/pass_file.h"

#include "gotext/trim.h"
#include "velmora/file_lines.h"

namespace velmora {
namespace {

// Only a field that is exactly "*" is a wildcard; "db*" matches just that text.
bool Matches(const std::string& pattern, const std::string& value) {
  return pattern == "*" || pattern == value;
}

}  // namespace

std::optional<PassEntry> ParsePassLine(std::string_view raw) {
  std::string_view line = gotext::Trim(raw, gotext::kAsciiSpace);
  if (!line.empty() && line.front() == '#') return std::nullopt;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A backslash escapes only a colon or another backslash and otherwise stays as text: `a\:b`
    // gives the field "a:b", `a\b` stays whole.
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == ':')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  // An empty line has one field and an unescaped colon in the password makes six; both are
  // dropped.
  if (fields.size() != 5) return std::nullopt;
  return PassEntry{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

std::optional<std::vector<PassEntry>> ReadPassFile(const std::string& path) {
  auto lines = ReadFileLines(path);
  if (!lines) return std::nullopt;
  std::vector<PassEntry> entries;
  for (const std::string& line : *lines) {
    if (auto entry = ParsePassLine(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> FindPassword(const std::vector<PassEntry>& entries,
                                        const std::string& host, const std::string& port,
                                        const std::string& database, const std::string& user) {
  // File order decides, so a wildcard line hides more specific ones below it.
  for (const PassEntry& e : entries) {
    if (Matches(e.host, host) && Matches(e.port, port) && Matches(e.database, database) &&
        Matches(e.user, user)) {
      return e.password;
    }
  }
  return std::nullopt;
}

}  // namespace velmora
