// Fuzzes the password file: each line read on its own, and the whole file as the driver reads it
// for a connection. The input's first line is a connection string, the rest the file, in which
// every "<pw>" stands for the password marker.
//
// Properties:
// - no crash and no sanitizer report;
// - a line that gives an entry, written out again with its backslashes and colons escaped,
//   gives the same entry;
// - nothing of the file shows in the masked connection string or the error text of the reading
//   (ParseConfigIn with PGPASSFILE naming the file): no 4-byte piece of the marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/driver_input.h"
#include "support/marker.h"
#include "support/scratch_file.h"
#include "velmora/conn_config.h"
#include "velmora/conn_string.h"
#include "velmora/pass_file.h"

namespace {

std::string EscapeField(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

void CheckLinesReadBack(std::string_view file) {
  for (size_t pos = 0; pos <= file.size();) {
    const size_t nl = std::min(file.find('\n', pos), file.size());
    const std::string_view line = file.substr(pos, nl - pos);
    pos = nl + 1;
    auto entry = velmora::ParsePassLine(line);
    if (!entry) continue;
    const std::string written = EscapeField(entry->host) + ":" + EscapeField(entry->port) + ":" +
                                EscapeField(entry->database) + ":" + EscapeField(entry->user) +
                                ":" + EscapeField(entry->password);
    auto again = velmora::ParsePassLine(written);
    if (!again || again->host != entry->host || again->port != entry->port ||
        again->database != entry->database || again->user != entry->user ||
        again->password != entry->password) {
      fuzz::Fail("an entry written out again reads differently", {line, written});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile pass_file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto [dsn, file] = fuzz::SplitDsnAndFile(input);
  CheckLinesReadBack(file);
  if (fuzz::NamesSpecialFiles(dsn)) return 0;

  fuzz::CheckSecretHidden([&](std::string_view secret) {
    pass_file.Write(fuzz::Plant(file, secret));
    velmora::Environment env = fuzz::QuietEnvironment();
    env.vars["PGPASSFILE"] = pass_file.path();
    auto config = velmora::ParseConfigIn(dsn, env);
    return std::vector<std::string>{velmora::MaskConnString(dsn),
                                    config.ok() ? std::string() : config.error().message};
  });
  return 0;
}
