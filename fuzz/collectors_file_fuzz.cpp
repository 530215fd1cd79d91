// Fuzzes a collectors file through LoadCollectors. The input is the file.
//
// Properties:
// - no crash, no sanitizer report, no exception out of the reading;
// - a refusal names the file: its text begins "collectors file <path>";
// - what is accepted holds what the exporter relies on: a name, at least one statement with
//   ranges ascending and apart, and at least one column that makes a family, each family named.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "areas/user_collector.h"
#include "exporter/collectors_file.h"
#include "support/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file;
  ::chmod(file.path().c_str(), 0600);
  file.Write(std::string_view(reinterpret_cast<const char*>(data), size));
  auto loaded = exporter::LoadCollectors({file.path()});
  if (!loaded.ok()) {
    if (loaded.error().message.rfind("collectors file " + file.path(), 0) != 0) std::abort();
    return 0;
  }
  using Usage = areas::CollectorColumn::Usage;
  for (const areas::UserCollector& uc : *loaded) {
    if (uc.name.empty() || uc.queries.empty()) std::abort();
    for (size_t i = 0; i < uc.queries.size(); ++i) {
      const areas::CollectorQuery& q = uc.queries[i];
      if (q.sql.empty() || q.min_version >= q.max_version) std::abort();
      if (i > 0 && uc.queries[i - 1].max_version > q.min_version) std::abort();
    }
    bool family = false;
    for (const areas::CollectorColumn& c : uc.columns) {
      const bool sent =
          c.usage == Usage::kGauge || c.usage == Usage::kCounter || c.usage == Usage::kInfo;
      if (sent && c.name.empty()) std::abort();
      family = family || sent;
    }
    if (!family) std::abort();
  }
  return 0;
}
