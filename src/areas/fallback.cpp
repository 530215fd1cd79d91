/*
 * Builds the statement ReadAloneColumns sends for a single column, and runs the probe ReadViewRows
 * and ScanCompatible need before they query a view.
 */
#include "areas/fallback.h"

#include "logger/logger.h"

namespace areas {

std::string FieldQuery(std::string_view view, std::string_view column, std::string_view where) {
  std::string sql;
  sql.reserve(40 + view.size() + column.size() + where.size());
  // `where` is joined on with no separator, so it must bring its own leading space.
  sql.append("SELECT COALESCE(").append(column).append(", 0) FROM ").append(view).append(where);
  return sql;
}

base::Result<bool> ViewExists(velmora::DB& db, std::string_view view, std::string_view exists) {
  int64_t count = 0;
  auto st = db.QueryRow(exists, {}, &count);
  // Tested first, or a lost connection would be logged below as a missing table.
  if (!st.ok() && db.IsConnectionFailure(st.error())) return st.error();
  if (st.ok() && count != 0) return true;
  LOG_DEBUG("{} table does not exist, returning empty collection", view);
  return false;
}

}  // namespace areas
