// Reading grouped counts: the (name, count) rows that several areas ask the server for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velmora/db.h"

namespace areas {

// Runs `sql` and hands each readable (name, count) row to `on_row`, in the order received; a
// row that cannot be read goes to `on_scan_error`, when given, and is skipped. The error is the
// statement's.
base::Status ReadNameCounts(velmora::DB& db, std::string_view sql,
                            const std::function<void(std::string&&, int64_t)>& on_row,
                            const std::function<void(const base::Error&)>& on_scan_error = {});

}  // namespace areas
