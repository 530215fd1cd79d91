/*
 * Runs a statement of names and counts and streams its rows to callbacks, so that the caller
 * decides how to store them.
 */
#include "areas/name_counts.h"

#include <utility>

namespace areas {

base::Status ReadNameCounts(velmora::DB& db, std::string_view sql,
                            const std::function<void(std::string&&, int64_t)>& on_row,
                            const std::function<void(const base::Error&)>& on_scan_error) {
  auto rows = db.Query(sql);
  if (!rows.ok()) return std::move(rows).error();
  while (rows->Next()) {
    std::string name;
    int64_t count = 0;
    if (auto st = rows->Scan(&name, &count); !st.ok()) {
      if (on_scan_error) on_scan_error(st.error());
      // One bad row costs only itself; the rows after it are still read.
      continue;
    }
    on_row(std::move(name), count);
  }
  rows->Close();
  return {};
}

}  // namespace areas
