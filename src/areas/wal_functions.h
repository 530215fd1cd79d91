// The WAL function names of the server: PostgreSQL 10 renamed xlog/location to wal/lsn.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "velmora/db.h"

namespace areas {

enum class WalFunctions { kWal, kXlog };

// Which names the server has, from server_version_num.
base::Result<WalFunctions> ProbeWalFunctions(velmora::DB& db);

// `sql`, written with the wal/lsn names, in the names the server has.
std::string InServerForm(std::string_view sql, WalFunctions fns);

}  // namespace areas
