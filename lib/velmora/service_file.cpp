/*
 * Parses a file of bracketed service names and key=value lines into a map, and picks one service
 * out of it. A lookup parses the whole file, so a bad line under another service fails it too.
 */
#include "velmora/service_file.h"

#include "gotext/trim.h"
#include "velmora/file_lines.h"

namespace velmora {
namespace {}  // namespace

base::Result<std::map<std::string, Settings>> ReadServiceFile(const std::string& path) {
  auto lines = ReadFileLines(path);
  if (!lines) return lines.error();
  std::map<std::string, Settings> services;
  Settings* current = nullptr;
  int number = 0;
  for (const std::string& raw : *lines) {
    ++number;
    std::string_view line = gotext::Trim(raw, gotext::kAsciiSpace);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(line.substr(1, line.size() - 2));
      services[name].clear();  // a later service of the same name replaces the earlier one
      // Adding more services to a std::map does not move this entry, so the pointer stays valid.
      current = &services[name];
      continue;
    }
    // The first = splits, so a value may hold more of them: options=a=b gives the key options and
    // the value a=b.
    size_t eq = line.find('=');
    // Tested before the check for a current service, so such a line fails even ahead of the first
    // header.
    if (eq == std::string_view::npos) {
      return base::Error("unable to parse line " + std::to_string(number));
    }
    // A setting before the first [name] belongs to no service and is ignored.
    if (current == nullptr) continue;
    (*current)[std::string(gotext::Trim(line.substr(0, eq), gotext::kAsciiSpace))] =
        std::string(gotext::Trim(line.substr(eq + 1), gotext::kAsciiSpace));
  }
  return services;
}

base::Result<Settings> LookupService(const std::string& path, const std::string& name) {
  auto services = ReadServiceFile(path);
  if (!services) {
    return base::Error::Wrap("failed to read service file: " + path, services.error());
  }
  auto it = services->find(name);
  if (it == services->end()) return base::Error("unable to find service: " + name);
  Settings out;
  for (const auto& [key, value] : it->second) out[key == "dbname" ? "database" : key] = value;
  return out;
}

}  // namespace velmora
