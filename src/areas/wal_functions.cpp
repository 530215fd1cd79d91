/*
 * Picks a naming by comparing the server's version number with a threshold, then rewrites
 * statements by plain text replacement when the older naming applies.
 */
#include "areas/wal_functions.h"

#include <utility>

#include "logger/logger.h"

namespace areas {
namespace {

constexpr std::string_view kVersionSQL = "SELECT current_setting('server_version_num')::int";
// As server_version_num counts: 90624 selects the xlog names, 100000 the wal ones.
constexpr int kFirstWalVersion = 100000;

// Each name and its older form.
constexpr std::pair<std::string_view, std::string_view> kOlderNames[] = {
    {"pg_current_wal_lsn(", "pg_current_xlog_location("},
    {"pg_last_wal_receive_lsn(", "pg_last_xlog_receive_location("},
    {"pg_last_wal_replay_lsn(", "pg_last_xlog_replay_location("},
    {"pg_wal_lsn_diff(", "pg_xlog_location_diff("},
};

}  // namespace

base::Result<WalFunctions> ProbeWalFunctions(velmora::DB& db) {
  int64_t version = 0;
  if (auto st = db.QueryRow(kVersionSQL, {}, &version); !st.ok()) {
    LOG_DEBUG("Failed to query server version: {}", st.error().message);
    return std::move(st).error();
  }
  LOG_DEBUG("Server version {} uses the {} WAL functions", version,
            version >= kFirstWalVersion ? "wal" : "xlog");
  return version >= kFirstWalVersion ? WalFunctions::kWal : WalFunctions::kXlog;
}

// The open parenthesis in each searched name keeps a longer identifier that merely begins with it
// from matching.
std::string InServerForm(std::string_view sql, WalFunctions fns) {
  std::string out(sql);
  if (fns == WalFunctions::kWal) return out;
  for (const auto& [name, older] : kOlderNames) {
    // The search resumes just past the inserted name, whose length differs from the replaced one,
    // so no text is skipped.
    for (size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + older.size())) {
      out.replace(at, name.size(), older);
    }
  }
  return out;
}

}  // namespace areas
